/*
 * Pins down the bytes that encodeHelperInput writes and the answers that parseHelperAnswer reads.
 * Each row of the input table is used both ways: the encoder's output is compared with the
 * expected bytes, and those same bytes, not the encoder's output, are then decoded and compared
 * with the fields. A mistake made alike in encoder and decoder therefore still shows. Malformed
 * input has to decode to nothing, and a malformed answer line has to come back as the kind Other.
 */
#include "platform/wine/helperwire.h"
#include "platform/wine/winestart/wire.h"

#include <QTest>

#include <optional>

using namespace keelstart;

// A test table checks the type of each cell against its column at run time. That is why the rows
// spell out std::optional<QString>(), quint32(...) and qint64(0) instead of counting on a
// conversion.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(keelstart::HelperAnswer::Kind)

// The start helper's wire format on the launcher's side: the input against a
// table of bytes written out by hand and against its decoder, and the parser
// of the helper's answer lines.
class TestHelperWire : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs a _data slot first and then the test of the same name once per row, so the two
    // names have to change together.
    void encode_data();
    void encode();
    void decodeRefuses_data();
    void decodeRefuses();
    void parseAnswer_data();
    void parseAnswer();
};

void TestHelperWire::encode_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<std::optional<QString>>("argument");
    QTest::addColumn<quint32>("flags");
    QTest::addColumn<QByteArray>("bytes"); // in hex: three words, then the code units

    // Four units give the count 4 in the first word. A missing argument has ffffffff where its
    // count would be, which keeps it apart from an empty one with count 0.
    QTest::newRow("program, no argument")
        << QStringLiteral("C:\\a") << std::optional<QString>() << 0u
        << QByteArray("04000000" "ffffffff" "00000000" "43003a005c006100");
    QTest::newRow("an empty argument is one, of no units")
        << QStringLiteral("x") << std::optional<QString>(QString()) << 0u
        << QByteArray("01000000" "00000000" "00000000" "7800");
    // The argument's units follow the program's directly, with no separator or terminator; only
    // the counts 1 and 2 tell where one ends.
    QTest::newRow("server, network game")
        << QStringLiteral("x") << std::optional<QString>(QStringLiteral("/s")) << quint32(KEELSTART_WIRE_FLAG_NETWORK_GAME)
        << QByteArray("01000000" "02000000" "01000000" "7800" "2f007300");
    // Counts are in UTF-16 units, not characters: U+1F3F0 is one character but the units d83c and
    // dff0, hence the count 2.
    QTest::newRow("umlaut, and a surrogate pair as two units")
        << QStringLiteral("\u00dc") << std::optional<QString>(QStringLiteral("\U0001F3F0")) << 0u
        << QByteArray("01000000" "02000000" "00000000" "dc00" "3cd8f0df");
    QTest::newRow("empty program") << QString() << std::optional<QString>() << 0u
                                   << QByteArray("00000000" "ffffffff" "00000000");
    // 300 is 0x012c and becomes 2c 01 00 00; 0x10203 becomes 03 02 01 00. The low three bytes
    // differ, so a wrong byte order cannot pass.
    QTest::newRow("counts past one byte, little-endian")
        << QString(300, u'a') << std::optional<QString>(QString(0x10203, u'b')) << 0x80000001u
        << QByteArray("2c010000" "03020100" "01000080") + QByteArray("6100").repeated(300)
               + QByteArray("6200").repeated(0x10203);
}

void TestHelperWire::encode()
{
    QFETCH(QString, program);
    QFETCH(std::optional<QString>, argument);
    QFETCH(quint32, flags);
    QFETCH(QByteArray, bytes);
    bytes = QByteArray::fromHex(bytes);

    const QByteArray encoded = encodeHelperInput({program, argument, flags});
    // With the sizes compared first, a wrong length shows as two numbers, not as a difference
    // somewhere in the 132714 bytes of the longest row.
    QCOMPARE(encoded.size(), bytes.size());
    QCOMPARE(encoded, bytes);

    const std::optional<HelperInput> decoded = decodeHelperInput(bytes);
    QVERIFY(decoded);
    QCOMPARE(decoded->program, program);
    // Compared as optionals, because a null QString equals an empty one and only the optional
    // tells no argument from an empty argument.
    QCOMPARE(decoded->argument, argument);
    QCOMPARE(decoded->flags, flags);
}

void TestHelperWire::decodeRefuses_data()
{
    QTest::addColumn<QByteArray>("bytes"); // in hex

    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("shorter than the three words") << QByteArray("01000000" "ffffffff" "000000");
    QTest::newRow("fewer units than counted") << QByteArray("02000000" "ffffffff" "00000000" "7800");
    // One unit makes 12 + 2 = 14 bytes, but 15 are there. Leftover bytes are refused, not ignored.
    QTest::newRow("more bytes than counted") << QByteArray("01000000" "ffffffff" "00000000" "780079");
    QTest::newRow("an argument's units beyond the end") << QByteArray("01000000" "02000000" "00000000" "78002f00");
    QTest::newRow("no argument, yet units follow") << QByteArray("00000000" "ffffffff" "00000000" "2f00");
    // Two counts of 0x7fffffff are 0xfffffffe units or 0x1fffffffc bytes, a size that no longer
    // fits 32 bits.
    QTest::newRow("counts that overflow 32 bits together")
        << QByteArray("ffffff7f" "ffffff7f" "00000000" "7800");
}

void TestHelperWire::decodeRefuses()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(!decodeHelperInput(QByteArray::fromHex(bytes)));
}

void TestHelperWire::parseAnswer_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<HelperAnswer::Kind>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint32>("code");
    QTest::addColumn<qint64>("ms");

    QTest::newRow("started") << QByteArray("started") << HelperAnswer::Started << QString() << 0u << qint64(0);
    QTest::newRow("started, blanks and a carriage return around it")
        << QByteArray("  started\r") << HelperAnswer::Started << QString() << 0u << qint64(0);
    QTest::newRow("command line, in UTF-8")
        << QByteArray("command C:\\ANNO15~1\\1503ST~1.EXE /c\"M\xc3\xbcller\"") << HelperAnswer::Command
        << QStringLiteral("C:\\ANNO15~1\\1503ST~1.EXE /c\"M\u00fcller\"") << 0u << qint64(0);
    QTest::newRow("command line with blanks inside kept")
        << QByteArray("command a  b") << HelperAnswer::Command << QStringLiteral("a  b") << 0u << qint64(0);
    QTest::newRow("error 8") << QByteArray("error 8") << HelperAnswer::Error << QString() << 8u << qint64(0);
    // 2147942401 is 0x80070001, above the largest signed 32-bit number, so the code has to be read
    // as unsigned.
    QTest::newRow("error with the high bits set")
        << QByteArray("error 2147942401") << HelperAnswer::Error << QString() << 2147942401u << qint64(0);
    QTest::newRow("ended") << QByteArray("ended 3221225477 1500") << HelperAnswer::Ended << QString()
                           << 0xc0000005u << qint64(1500);
    QTest::newRow("ended at once with 0") << QByteArray("ended 0 0") << HelperAnswer::Ended << QString() << 0u
                                          << qint64(0);
    // 864000000000 ms are 10000 days, which is why the run time is a 64-bit number.
    QTest::newRow("ended after days") << QByteArray("ended 1 864000000000") << HelperAnswer::Ended << QString()
                                      << 1u << qint64(864000000000);

    // Lines of no form: a notice Wine printed where it should not, cut or
    // garbled answers. None is taken for one of the answers.
    const auto other = [](const char *tag, const QByteArray &line) {
        // The other fields have to keep their defaults too: in "ended 5 x" the 5 is readable, yet
        // the answer must carry code 0.
        QTest::newRow(tag) << line << HelperAnswer::Other << QString() << 0u << qint64(0);
    };
    other("empty", QByteArray());
    other("blanks only", QByteArray("   "));
    other("a notice", QByteArray("hello"));
    other("started with more", QByteArray("started now"));
    other("started run together", QByteArray("startedx"));
    other("keywords are lower case", QByteArray("STARTED"));
    other("command without its blank and text", QByteArray("command"));
    other("error without a code", QByteArray("error"));
    other("error with a word", QByteArray("error x"));
    other("error with two numbers", QByteArray("error 5 6"));
    // This is 2 to the power of 32, one more than the code can hold; it must not wrap round to
    // error 0.
    other("error beyond 32 bits", QByteArray("error 4294967296"));
    other("error below zero", QByteArray("error -1"));
    other("error run together", QByteArray("error5"));
    other("ended without its run", QByteArray("ended 1"));
    other("ended with a field too many", QByteArray("ended 1 2 3"));
    other("ended with a word for the code", QByteArray("ended x 5"));
    other("ended with a word for the run", QByteArray("ended 5 x"));
    // Blanks around a line are dropped, but between two fields exactly one is allowed.
    other("ended with two blanks", QByteArray("ended  1 2"));
}

void TestHelperWire::parseAnswer()
{
    QFETCH(QByteArray, line);
    QFETCH(HelperAnswer::Kind, kind);
    QFETCH(QString, text);
    QFETCH(quint32, code);
    QFETCH(qint64, ms);

    const HelperAnswer answer = parseHelperAnswer(line);
    QCOMPARE(answer.kind, kind);
    QCOMPARE(answer.text, text);
    QCOMPARE(answer.code, code);
    QCOMPARE(answer.ms, ms);
}

QTEST_GUILESS_MAIN(TestHelperWire)
#include "tst_helperwire.moc"
