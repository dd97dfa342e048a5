/*
 * Checks how one telling line is picked out of Wine's output. The static weight() rates a single
 * line: 0 for an empty line or a debug note, 1 for plain text, 2 for words of failure. A
 * WineMessages object gets the output through take() in pieces of any size, and telling() then
 * returns the line of the highest weight, the latest among equals. saw32BitSign() reports
 * separately whether a line pointed to missing 32-bit support.
 */
#include "platform/wine/winemessages.h"

#include <QTest>

using namespace keelstart;

// Wine's messages during a start, weighed for the line that says why Wine
// ended without an answer.
class TestWineMessages : public QObject
{
    Q_OBJECT

private slots:
    void weight_data();
    void weight();
    void telling_data();
    void telling();
};

void TestWineMessages::weight_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("weight");

    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("fixme note") << QByteArray("fixme:ntdll:NtQuerySystemInformation error") << 0;
    QTest::newRow("fixme note after a thread id") << QByteArray("0024:fixme:heap:stub failed") << 0;
    QTest::newRow("warn note, upper case") << QByteArray("WARN:x") << 0;
    QTest::newRow("trace note") << QByteArray("0104:trace:seh:x") << 0;
    // The mark counts only near the start of the line and not behind a blank, so here "error"
    // decides.
    QTest::newRow("a note's word deep in the line is no note")
        << QByteArray("wine: some long text, fixme: error") << 2;
    QTest::newRow("a note's word after a blank is no note") << QByteArray("a fixme: later error") << 2;
    QTest::newRow("plain line") << QByteArray("wine: starting") << 1;
    QTest::newRow("err line naming what is not found")
        << QByteArray("0024:err:module:import_dll Library MSVCR80.dll not found") << 2;
    QTest::newRow("bad exe") << QByteArray("Bad EXE format for Z:\\x.exe.") << 2;
    QTest::newRow("cannot") << QByteArray("wine: cannot find L\"C:\\x.exe\"") << 2;
    QTest::newRow("could not") << QByteArray("Could not load") << 2;
    QTest::newRow("missing") << QByteArray("it looks like wine32 is missing") << 2;
    QTest::newRow("unable") << QByteArray("unable to create") << 2;
}

void TestWineMessages::weight()
{
    QFETCH(QByteArray, line);
    QFETCH(int, weight);
    QCOMPARE(WineMessages::weight(line), weight);
}

void TestWineMessages::telling_data()
{
    QTest::addColumn<QByteArrayList>("pieces"); // as the pipe gives them
    QTest::addColumn<QString>("telling");
    QTest::addColumn<bool>("saw32BitSign");

    QTest::newRow("nothing") << QByteArrayList() << QString() << false;
    QTest::newRow("blank lines and notes only")
        << QByteArrayList{"\n  \n", "fixme:x:y error\n"} << QString() << false;
    // Both lines weigh 1, so the later one wins, and the blanks around it are cut.
    QTest::newRow("the latest of equal lines, trimmed")
        << QByteArrayList{"wine: erste\n", "  wine: zweite  \n\n"} << QStringLiteral("wine: zweite") << false;
    QTest::newRow("a failure before later plain lines")
        << QByteArrayList{"err: load failed\n", "wine: later\n"} << QStringLiteral("err: load failed") << false;
    // A piece may end in the middle of a word, so the text is held until its line end arrives.
    QTest::newRow("a line in pieces") << QByteArrayList{"wine: ab", "gebro", "chen\n"}
                                      << QStringLiteral("wine: abgebrochen") << false;
    QTest::newRow("a last line without its end counts")
        << QByteArrayList{"erste\n", "wine: abgebrochen"} << QStringLiteral("wine: abgebrochen") << false;
    // The six characters of "wine: " and 194 zeros make up the 200.
    QTest::newRow("its first 200 characters")
        << QByteArrayList{"wine: " + QByteArray(300, '0') + '\n'}
        << (QStringLiteral("wine: ") + QString(300, u'0')).left(200) << false;
    // Both pieces belong to one line of 10,006 characters; the expected 200 all come from the
    // first piece, so none of the y may show up.
    QTest::newRow("a line without end is kept in its head")
        << QByteArrayList{"wine: " + QByteArray(5000, 'x'), QByteArray(5000, 'y')}
        << (QStringLiteral("wine: ") + QString(5000, u'x')).left(200) << false;
    QTest::newRow("WoW64 without the 32-bit DLLs")
        << QByteArrayList{"0104:err:environ:init_peb starting in experimental wow64 mode\n"}
        << QStringLiteral("0104:err:environ:init_peb starting in experimental wow64 mode") << true;
    // The sign stays set when other lines follow.
    QTest::newRow("Debian's wrapper without wine32")
        << QByteArrayList{"it looks like wine32 is missing, you should install it.\n", "wine: later\n"}
        << QStringLiteral("it looks like wine32 is missing, you should install it.") << true;
    // The word wow64 alone is not enough: in a note it must be passed over.
    QTest::newRow("a note names no 32-bit sign") << QByteArrayList{"fixme:wow64:x\n"} << QString() << false;
}

void TestWineMessages::telling()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(QString, telling);
    QFETCH(bool, saw32BitSign);

    WineMessages messages;
    for (const QByteArray &piece : std::as_const(pieces))
        messages.take(piece);
    // No call marks the end of the output, so telling() itself has to take an unfinished last line
    // into account.
    QCOMPARE(messages.telling(), telling);
    QCOMPARE(messages.saw32BitSign(), saw32BitSign);
}

QTEST_GUILESS_MAIN(TestWineMessages)
#include "tst_winemessages.moc"
