// The start's log in $XDG_STATE_HOME/keelstart/: made where the folder is
// new, rotated to five, never in the way of a start; the words for how a game
// ended; and what the next window reads back of it.

#include "platform/wine/startlog.h"

#include "support/gamestandin.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace keelstart;
using namespace keelstart::test;

namespace {

StartLog::Head head(const QString &installation)
{
    return {installation, QStringLiteral("C:\\Games\\ANNO 1503"), QStringLiteral("Multiplayer, Client"),
            QStringLiteral("C:\\Games\\ANNO 1503\\1503Startup.exe"), QStringLiteral("\u201e/c\"10.0.0.7\"\u201c")};
}

} // namespace

// The tests share the process environment: StartLog finds its folder through XDG_STATE_HOME and
// HOME, which init() points into a temporary folder. Qt Test runs init() and cleanup() around each
// data row, so no row sees the log of the row before it.
class TestStartLog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void folderFollowsXdgStateHome_data();
    void folderFollowsXdgStateHome();
    void headAndRotation();
    void unwritableFolderIsNoFailure();
    void appendCarriesOn();
    void exitCodeText_data();
    void exitCodeText();
    void notice_data();
    void notice();
    void lastStartNotice_data();
    void lastStartNotice();

private:
    // Root of the "home" and "state" paths of the running row; destroying it deletes the whole
    // tree from the disk.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Only the temporary root is made here. "home" and "state" stay missing, so the code under test
// has to create its folder itself, and a test may put something else in that place.
void TestStartLog::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    qputenv("HOME", QFile::encodeName(m_dir->filePath(QStringLiteral("home"))));
    // Set anew for each row, because folderFollowsXdgStateHome() changes or unsets it and does not
    // put it back.
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_dir->filePath(QStringLiteral("state"))));
}

void TestStartLog::cleanup()
{
    m_dir.reset();
}

void TestStartLog::folderFollowsXdgStateHome_data()
{
    QTest::addColumn<QByteArray>("value"); // "-": unset; "@" for the test's folder
    QTest::addColumn<QString>("folder");
    // With a root of /tmp/t this row sets /tmp/t/state and expects /tmp/t/state/keelstart. The
    // three rows after it must all fall back to .local/state below HOME.
    QTest::newRow("set") << QByteArray("@/state") << "@/state/keelstart";
    QTest::newRow("unset") << QByteArray("-") << "@/home/.local/state/keelstart";
    QTest::newRow("empty") << QByteArray("") << "@/home/.local/state/keelstart";
    QTest::newRow("relative: ignored") << QByteArray("state") << "@/home/.local/state/keelstart";
}

void TestStartLog::folderFollowsXdgStateHome()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, folder);
    // The environment holds bytes, so the root is put in as an encoded file name; the expected
    // folder below is a QString and takes the path as it is.
    const QByteArray root = QFile::encodeName(m_dir->path());
    if (value == "-")
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", value.replace('@', root));
    folder.replace(u'@', m_dir->path());
    QCOMPARE(StartLog::folder(), folder);
    // Made with its parents where it is new.
    const StartLog log = StartLog::begin(head(QStringLiteral("Gold")));
    QVERIFY(log.valid());
    QCOMPARE(log.path(), folder + QStringLiteral("/letzter-start.log"));
    QVERIFY(QFileInfo(log.path()).isFile());
    // The log must be readable by its owner alone. The mask picks out the read bits of group and
    // others, and neither may be set.
    QCOMPARE(QFileInfo(log.path()).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
}

// Each start's log becomes letzter-start.log; the four before it move to
// .1 (the newest) to .4, and the one before those goes.
void TestStartLog::headAndRotation()
{
    // Seven starts are two more than the five logs kept, so the logs of starts 1 and 2 must be
    // gone at the end.
    for (int i = 1; i <= 7; ++i) {
        StartLog log = StartLog::begin(head(QStringLiteral("Start %1").arg(i)));
        QVERIFY(log.valid());
        log.line(QStringLiteral("Ergebnis"), QStringLiteral("gestartet"));
    }
    const QString folder = StartLog::folder();
    QStringList files = QDir(folder).entryList(QDir::Files, QDir::Name);
    // Comparing the whole sorted listing also proves that no .5 and no leftover of the renaming
    // stays in the folder.
    QCOMPARE(files, (QStringList{"letzter-start.log", "letzter-start.log.1", "letzter-start.log.2",
                                 "letzter-start.log.3", "letzter-start.log.4"}));
    const QString suffixes[] = {QString(), ".1", ".2", ".3", ".4"};
    for (int n = 0; n < 5; ++n) {
        const QByteArray content = readAll(folder + QStringLiteral("/letzter-start.log") + suffixes[n]);
        // Suffix index n must hold start 7 - n: the current log start 7, .1 start 6, and .4 start
        // 3. The line end in the pattern makes the number match as a whole.
        QVERIFY2(content.contains(QStringLiteral("Installation: Start %1\n").arg(7 - n).toUtf8()), content.constData());
    }
    const QList<QByteArray> lines = readAll(StartLog::lastLogPath()).split('\n');
    QCOMPARE(lines.at(0), QByteArray("Keelstart 1.1: Start von Anno 1503"));
    // The time is that of the test run, so only the first digits of the year can be compared.
    QVERIFY(lines.at(1).startsWith("Zeit: 20"));
    QCOMPARE(lines.at(2), QByteArray("Installation: Start 7"));
    QCOMPARE(lines.at(3), QByteArray("Ordner: C:\\Games\\ANNO 1503"));
    QCOMPARE(lines.at(4), QByteArray("Modus: Multiplayer, Client"));
    QCOMPARE(lines.at(5), QByteArray("Programm: C:\\Games\\ANNO 1503\\1503Startup.exe"));
    // The typographic quotes take several bytes in the file, so the line is decoded from UTF-8
    // before it is compared.
    QCOMPARE(QString::fromUtf8(lines.at(6)), QStringLiteral("Argument: \u201e/c\"10.0.0.7\"\u201c"));
    QCOMPARE(lines.at(7), QByteArray("Ergebnis: gestartet"));
}

// A state folder that cannot be made (a file in its place) or written (no
// write permission; root writes anyway, so a file is the test): no log, and
// writing to it does nothing.
void TestStartLog::unwritableFolderIsNoFailure()
{
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("state")), "a file", PlainFile));
    StartLog log = StartLog::begin(head(QStringLiteral("Gold")));
    QVERIFY(!log.valid());
    QCOMPARE(log.path(), QString());
    // There is no file whose content could be compared; these two calls must simply return on a
    // log that is not valid.
    log.write("nothing\n");
    log.line(QStringLiteral("Ergebnis"), QStringLiteral("gestartet"));
    QCOMPARE(keelstart::lastStartNotice(), std::optional<QString>());
}

// The watch's part: what it appends follows the launcher's, and a log that
// is not there (removed meanwhile, or none made) is not made anew.
void TestStartLog::appendCarriesOn()
{
    {
        // The block ends the launcher's StartLog before the watch opens the same file, as two
        // objects that follow each other.
        StartLog log = StartLog::begin(head(QStringLiteral("Gold")));
        QVERIFY(log.valid());
        log.line(QStringLiteral("Ergebnis"), QStringLiteral("gestartet"));
    }
    // Taken before the append, so that the comparison below shows the old content unchanged, with
    // neither a second head nor a rotation.
    const QByteArray before = readAll(StartLog::lastLogPath());
    StartLog watch = StartLog::append(StartLog::lastLogPath());
    QVERIFY(watch.valid());
    QCOMPARE(watch.path(), StartLog::lastLogPath());
    // write() puts the bytes down as given, so the line end is part of the text; line() joins name
    // and text with ": " and ends the line itself.
    watch.write("err:module:import_dll Library d3dx9_43.dll not found\n");
    watch.line(QStringLiteral("Spielende"), QStringLiteral("nach 2 s (2000 ms), Exit-Code 0x00000003"));
    QCOMPARE(readAll(StartLog::lastLogPath()),
             before + "err:module:import_dll Library d3dx9_43.dll not found\n"
                      "Spielende: nach 2 s (2000 ms), Exit-Code 0x00000003\n");

    // The log made above has created the folder, so for gone.log it is the file alone that is
    // missing.
    for (const QString &path : {QString(), StartLog::folder() + QStringLiteral("/gone.log")}) {
        StartLog none = StartLog::append(path);
        QVERIFY(!none.valid());
        QCOMPARE(none.path(), QString());
        none.line(QStringLiteral("Spielende"), QStringLiteral("nach 2 s"));
        QVERIFY(!QFileInfo::exists(StartLog::folder() + QStringLiteral("/gone.log")));
    }
}

void TestStartLog::exitCodeText_data()
{
    QTest::addColumn<quint32>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("crash");
    // The number is always expected as eight upper-case hex digits, padded with zeros; a name in
    // brackets follows only for codes that have one.
    QTest::newRow("0") << 0u << "0x00000000" << false;
    QTest::newRow("3") << 3u << "0x00000003" << false;
    QTest::newRow("access violation") << 0xc0000005u << QStringLiteral("0xC0000005 (Zugriffsverletzung)") << true;
    QTest::newRow("DLL not found") << 0xc0000135u << QStringLiteral("0xC0000135 (DLL nicht gefunden)") << true;
    QTest::newRow("stack overflow") << 0xc00000fdu << QStringLiteral("0xC00000FD (Stapel\u00fcberlauf)") << true;
    QTest::newRow("breakpoint") << 0x80000003u << QStringLiteral("0x80000003 (Haltepunkt)") << true;
    // A code without a name still counts as a crash. In these rows the top bit decides: 0xC0001234
    // and 0x80000003 have it set, while 0x40010004 in the next row does not, large as it is.
    QTest::newRow("unnamed error status") << 0xc0001234u << "0xC0001234" << true;
    QTest::newRow("a large ordinary code") << 0x40010004u << "0x40010004" << false;
}

void TestStartLog::exitCodeText()
{
    QFETCH(quint32, code);
    QFETCH(QString, text);
    QFETCH(bool, crash);
    QCOMPARE(keelstart::exitCodeText(code), text);
    QCOMPARE(isCrashCode(code), crash);
}

void TestStartLog::notice_data()
{
    QTest::addColumn<quint32>("code");
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("notice"); // empty: none is due

    // Output that holds no known cause, so the notice has to fall back to the exit code.
    const QByteArray quiet = "fixme:ddraw:ddraw7_Initialize nothing to say\n";
    QTest::newRow("ended at once with 3")
        << 3u << qint64(1200) << quiet << QStringLiteral("Anno 1503 hat sich nach 1 s beendet. Exit-Code 0x00000003.");
    // Exit code 0 does not excuse an early end. 9999 ms is the last value below the limit and, cut
    // to whole seconds, reads 9 s; the next row at exactly 10000 ms needs no notice.
    QTest::newRow("ended early with 0") << 0u << qint64(9999) << QByteArray()
                                        << QStringLiteral("Anno 1503 hat sich nach 9 s beendet. Exit-Code 0x00000000.");
    QTest::newRow("ended after 10 s with 0: no notice") << 0u << qint64(10000) << QByteArray() << QString();
    QTest::newRow("ended after an hour with 1: no notice") << 1u << qint64(3600000) << QByteArray() << QString();
    // 35 * 60000 + 4000 ms is 35 min 4 s. A crash needs a notice however long the game ran, and a
    // cause found in the output takes the place of the exit code.
    QTest::newRow("crash after 35 minutes")
        << 0xc0000005u << qint64(35 * 60000 + 4000)
        << QByteArray("wine: Unhandled page fault on read access to 00000000 at address 0040100A (thread 0024), "
                      "starting debugger...\n")
        << QStringLiteral("Anno 1503 ist nach 35 min 4 s abgest\u00fcrzt. Ursache: Ein Seitenfehler im Spiel (Wine: "
                          "Unhandled page fault on read access to 00000000 at address 0040100A (thread 0024), "
                          "starting debugger...).");
    // 800 ms is cut to 0 s, not rounded up. The DLL's name is taken out of the line, without the
    // thread id before it and the brackets after it.
    QTest::newRow("a DLL not found")
        << 0xc0000135u << qint64(800)
        << QByteArray("0024:err:module:import_dll Library d3dx9_43.dll (which is needed by L\"C:\\\\game.exe\") not found\n")
        << QStringLiteral("Anno 1503 ist nach 0 s abgest\u00fcrzt. Ursache: Die DLL d3dx9_43.dll wurde nicht gefunden.");
    // The cause comes from the output even though the game ended with 0.
    QTest::newRow("no 32-bit OpenGL")
        << 0u << qint64(2000) << QByteArray("The current DirectDrawRenderer does not support this\n")
        << QStringLiteral("Anno 1503 hat sich nach 2 s beendet. Ursache: Der 32-Bit-OpenGL-Treiber fehlt (Debian und "
                          "Ubuntu: sudo apt install libgl1:i386 libgl1-mesa-dri:i386).");
    // From an hour on the seconds are dropped: 7,800,000 ms reads 2 h 10 min. With no output the
    // cause is the named exit code.
    QTest::newRow("over two hours") << 0xc0000005u << qint64(2 * 3600000 + 10 * 60000) << QByteArray()
                                    << QStringLiteral("Anno 1503 ist nach 2 h 10 min abgest\u00fcrzt. Exit-Code "
                                                      "0xC0000005 (Zugriffsverletzung).");
}

void TestStartLog::notice()
{
    QFETCH(quint32, code);
    QFETCH(qint64, ms);
    QFETCH(QByteArray, output);
    QFETCH(QString, notice);
    const GameEnd end{code, ms};
    // An empty expected text stands for "no notice due", so endNotice() is compared only for ends
    // that need one.
    QCOMPARE(endNeedsNotice(end), !notice.isEmpty());
    if (!notice.isEmpty())
        QCOMPARE(endNotice(end, output), notice);
}

void TestStartLog::lastStartNotice_data()
{
    QTest::addColumn<QByteArray>("log"); // empty: no log; "<fifo>": a FIFO in its place
    QTest::addColumn<QString>("notice");
    // Inside this method the name hides the head() function above. These are only some of the
    // lines of a real head, enough to stand before the lines that matter.
    const QByteArray head = "Keelstart 1.1: Start von Anno 1503\nZeit: 2027-01-02T01:00:00\nErgebnis: gestartet\n";
    QTest::newRow("no log") << QByteArray() << QString();
    QTest::newRow("the game ran and ended") << head + "Spielende: nach 600 s, Exit-Code 0x00000000\n" << QString();
    QTest::newRow("still running or not reported") << head << QString();
    QTest::newRow("failed start") << QByteArray("Ergebnis: Start fehlgeschlagen: Exec format error\n") << QString();
    // The notice is the text after "Meldung: " in the last line; the reader puts "Letzter Start: "
    // before it and the log's path after it.
    QTest::newRow("ended early")
        << head + "some output\nSpielende: nach 2 s, Exit-Code 0x00000003\nMeldung: Anno 1503 hat sich nach 2 s beendet. "
                  "Exit-Code 0x00000003.\n"
        << "Letzter Start: Anno 1503 hat sich nach 2 s beendet. Exit-Code 0x00000003. Protokoll: @";
    QTest::newRow("the game's own output does not pass for the notice")
        << head + "Spielende: nach 600 s, Exit-Code 0x00000000\n" << QString();
    // The watch writes the notice last; a line of the game's that looks so
    // comes before the end.
    QTest::newRow("a notice-like line of the game's before a normal end")
        << head + "Meldung: Verbindung verloren\nSpielende: nach 600 s, Exit-Code 0x00000000\n" << QString();
    // Lines that are empty or hold only a blank do not count as the last line.
    QTest::newRow("blank lines after the notice")
        << head + "Spielende: nach 2 s, Exit-Code 0x00000003\nMeldung: Anno 1503 hat sich nach 2 s beendet.\n\n \n"
        << "Letzter Start: Anno 1503 hat sich nach 2 s beendet. Protokoll: @";
    // Neither a head nor a final line end is needed. The two escaped bytes are one UTF-8 letter,
    // which the expected text holds decoded.
    QTest::newRow("the notice without a line end")
        << QByteArray("Meldung: Anno 1503 ist nach 1 s abgest\xc3\xbcrzt. Exit-Code 0xC0000005 (Zugriffsverletzung).")
        << "Letzter Start: Anno 1503 ist nach 1 s abgest\u00fcrzt. Exit-Code 0xC0000005 (Zugriffsverletzung). Protokoll: @";
    QTest::newRow("an empty notice") << head + "Spielende: nach 2 s, Exit-Code 0x00000003\nMeldung: \n" << QString();
    // However long the game talked, the notice at the end is found.
    const QByteArray output = QByteArray("fixme:d3d:wined3d_guess_card No card selector available.\n").repeated(300000);
    QTest::newRow("after 17 MiB of output")
        << head + output + "Spielende: nach 3 s, Exit-Code 0x00000003\nMeldung: Anno 1503 hat sich nach 3 s beendet.\n"
        << "Letzter Start: Anno 1503 hat sich nach 3 s beendet. Protokoll: @";
    // The "Meldung: " at the start of this line lies 100 KiB before the end of the file, out of
    // reach of a reader that takes only the tail, so no cut-off text may be shown.
    QTest::newRow("a last line longer than what is read")
        << head + "Meldung: " + QByteArray(100 * 1024, 'x') + "\n" << QString();
    // Opening a FIFO for reading normally blocks until someone writes to it. Nobody does here, so
    // the reader must notice that this is no regular file and give up.
    QTest::newRow("a FIFO in the log's place") << QByteArray("<fifo>") << QString();
}

void TestStartLog::lastStartNotice()
{
    QFETCH(QByteArray, log);
    QFETCH(QString, notice);
    if (log == "<fifo>") {
        // mkfifo() makes no parent folders, and init() has left the state folder missing.
        QVERIFY(QDir().mkpath(StartLog::folder()));
        QCOMPARE(::mkfifo(QFile::encodeName(StartLog::lastLogPath()).constData(), 0600), 0);
    } else if (!log.isEmpty()) {
        QVERIFY(writeFile(StartLog::lastLogPath(), log, PlainFile));
    }
    const std::optional<QString> seen = keelstart::lastStartNotice();
    if (notice.isEmpty()) {
        QCOMPARE(seen, std::optional<QString>());
        return;
    }
    QVERIFY(seen);
    // The path differs with each row's temporary folder, so "@" is filled in only now.
    QCOMPARE(*seen, notice.replace(u'@', StartLog::lastLogPath()));
}

QTEST_GUILESS_MAIN(TestStartLog)
#include "tst_startlog.moc"
