#include "platform/wine/gamefolder.h"
#include "platform/wine/gamestart.h"
#include "platform/wine/helperwire.h"
#include "platform/wine/pathmapping.h"
#include "platform/wine/starthelpers.h"

#include "support/envsetting.h"
#include "support/gamestandin.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <list>
#include <vector>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

using namespace keelstart;
using namespace keelstart::test;

// Makes the optionals known to Qt's type system, so that a test table can hold them as columns and
// "no value" stays apart from an empty one.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<QByteArray>)

namespace {

// Ignores one signal for the life of the object.
class IgnoredSignal
{
public:
    // The action for a signal belongs to the whole process, and an ignored signal stays ignored
    // across exec. A started program would therefore inherit it unless the start resets it, which
    // is what startsGame looks for.
    explicit IgnoredSignal(int signal) : m_signal(signal)
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(m_signal, &ignore, &m_old);
    }
    // Puts back the action found at construction, so objects for the same signal must end in the
    // reverse order of their making.
    ~IgnoredSignal() { ::sigaction(m_signal, &m_old, nullptr); }
    // A copy would restore the old action a second time, perhaps over one set in between.
    IgnoredSignal(const IgnoredSignal &) = delete;
    IgnoredSignal &operator=(const IgnoredSignal &) = delete;

private:
    int m_signal;
    struct sigaction m_old = {};
};

} // namespace

class TestGameStart : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startsGame_data();
    void startsGame();
    void startsFromWindowsFolder();
    void startsWindowsProgramThroughWine_data();
    void startsWindowsProgramThroughWine();
    void startFails_data();
    void startFails();
    void helperEnvironment_data();
    void helperEnvironment();
    void helperAnswer_data();
    void helperAnswer();
    void answerDoesNotWaitForHelperEnd();
    void laterOutputReachesStandardError();
    void cancelEndsWhatTheStartBegan();
    void stillStartingAfterThreeSeconds();

private:
    // Held by pointer so that init can make a new folder for each run and cleanup can delete it at
    // a chosen moment.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_prefix;  // a Wine prefix: dosdevices/c: -> ../drive_c
    QString m_record;
    QString m_oldCwd;
    QString m_helper; // a start helper file, for a stand-in Wine to be handed
};

// Qt calls this before each test function and again before each row of a table, so no row sees the
// files of another. The helper path and WINEPREFIX that an earlier row set are overwritten here.
void TestGameStart::init()
{
    m_oldCwd = QDir::currentPath();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_prefix = m_dir->filePath(QStringLiteral("prefix"));
    m_record = m_dir->filePath(QStringLiteral("record"));
    QVERIFY(makeWinePrefix(m_prefix));
    // Names that differ only in case, for the path lookup.
    QVERIFY(QDir().mkpath(m_prefix + QStringLiteral("/drive_c/Games/data")));
    QVERIFY(QDir().mkpath(m_prefix + QStringLiteral("/drive_c/Games/Data")));
    QVERIFY(QDir().mkpath(m_prefix + QStringLiteral("/drive_c/Games/ärger")));
    qputenv("WINEPREFIX", QFile::encodeName(m_prefix));
    qputenv("KEELSTART_RECORD", QFile::encodeName(m_record));
    // Windows programs go to Wine directly unless a test names a helper.
    StartHelpers::both(QString()).apply();
    // The file is only laid ready. The empty helper path above stays in force until a test applies
    // this one.
    m_helper = m_dir->filePath(QStringLiteral("lib/keelstart/keelstart-winestart.exe"));
    QVERIFY(writeFile(m_helper, MzProgram, PlainFile));
}

// The current folder is restored first, because a test may have moved into the temporary folder,
// which the reset then deletes.
void TestGameStart::cleanup()
{
    QDir::setCurrent(m_oldCwd);
    qunsetenv("KEELSTART_RECORD");
    m_dir.reset();
}







void TestGameStart::startsGame_data()
{
    QTest::addColumn<QString>("folderName");
    // Three cases to keep apart: no value passes no argument at all, an empty string passes one
    // empty argument, and any other text is passed as a single element.
    QTest::addColumn<std::optional<QString>>("argument");
    QTest::addColumn<QStringList>("expectedArgs");

    QTest::newRow("single player, no argument")
        << QStringLiteral("anno") << std::optional<QString>() << QStringList();
    QTest::newRow("server") << QStringLiteral("anno") << std::optional<QString>(QStringLiteral("/s"))
                            << QStringList{QStringLiteral("/s")};
    QTest::newRow("client, blanks and parentheses in one element")
        << QStringLiteral("anno") << std::optional<QString>(QStringLiteral("/c\"Server 10.0.0.7 (LAN)\""))
        << QStringList{QStringLiteral("/c\"Server 10.0.0.7 (LAN)\"")};
    // The argument must come back unchanged, character by character. Had a shell read it, "touch
    // x" would have run and the quotes and the backslash would have been lost.
    QTest::newRow("client, shell characters stay literal")
        << QStringLiteral("anno") << std::optional<QString>(QStringLiteral("/c\"$(touch x); `id` * 'a'\\\""))
        << QStringList{QStringLiteral("/c\"$(touch x); `id` * 'a'\\\"")};
    QTest::newRow("client, non-ascii as utf-8")
        << QStringLiteral("anno") << std::optional<QString>(QStringLiteral("/c\"Müller 10.0.0.7\""))
        << QStringList{QStringLiteral("/c\"Müller 10.0.0.7\"")};
    QTest::newRow("no role: empty argument is one empty element")
        << QStringLiteral("anno") << std::optional<QString>(QString()) << QStringList{QString()};
    QTest::newRow("folder with blanks")
        << QStringLiteral("Anno 1503 (Gold)") << std::optional<QString>(QStringLiteral("/s"))
        << QStringList{QStringLiteral("/s")};
}

void TestGameStart::startsGame()
{
    QFETCH(QString, folderName);
    QFETCH(std::optional<QString>, argument);
    QFETCH(QStringList, expectedArgs);

    const QString folder = m_dir->filePath(folderName);
    QVERIFY(writeFile(folder + QStringLiteral("/1503Startup.exe"), RecorderScript, ExecutableFile));

    // The folder is changed before the start, in the launcher's order; the folder that the program
    // records is compared with it below.
    QVERIFY(keelstart::changeDirectory(folder));
    // As in the launcher, whose sockets make Qt ignore SIGPIPE.
    const IgnoredSignal ignorePipe(SIGPIPE);
    const std::optional<StartFailure> failure = keelstart::startProgram(keelstart::programPathFor(folder), argument);
    QVERIFY2(!failure, qPrintable(failure ? failure->reason : QString()));

    // The start does not wait for the program to finish, so the record may appear only after
    // startProgram has returned.
    const std::optional<Record> record = waitForRecord(m_record);
    QVERIFY(record);
    QCOMPARE(record->args, expectedArgs);
    // Both sides are compared in canonical form, since the temporary folder itself may be reached
    // through a symbolic link.
    QCOMPARE(record->cwd, canonical(folder));
    // The game leads a session of its own, apart from the launcher's terminal.
    QCOMPARE(record->sid, record->pid);
    // A session leader's session id equals its process id. This second check rules out that the
    // program merely shares the session of the test.
    QVERIFY(record->sid != ::getsid(0));
    // Signal n is bit n - 1 of the mask. SIGPIPE is 13 on Linux, so the bit is 1 << 12 = 4096. A
    // zero shows that the start undid the ignoring set up above.
    QCOMPARE(record->ignoredSignals & (quint64(1) << (SIGPIPE - 1)), quint64(0));
    // The row with shell characters would have created this file in the game's folder if its
    // "$(touch x)" had been carried out.
    QVERIFY(!QFile::exists(folder + QStringLiteral("/x")));
}

// The folder is named in the Windows way and in another case than on disk: "C:\GAMES\anno 1503"
// has to lead to drive_c/Games/ANNO 1503. The program is a Unix script here, so it runs directly,
// and the record holds "/s" alone with no program path before it.
void TestGameStart::startsFromWindowsFolder()
{
    const QString real = m_prefix + QStringLiteral("/drive_c/Games/ANNO 1503");
    QVERIFY(writeFile(real + QStringLiteral("/1503Startup.exe"), RecorderScript, ExecutableFile));

    const QString folder = QStringLiteral("C:\\GAMES\\anno 1503");
    QVERIFY(keelstart::changeDirectory(folder));
    const std::optional<StartFailure> failure =
        keelstart::startProgram(keelstart::programPathFor(folder), QStringLiteral("/s"));
    QVERIFY2(!failure, qPrintable(failure ? failure->reason : QString()));

    const std::optional<Record> record = waitForRecord(m_record);
    QVERIFY(record);
    QCOMPARE(record->args, QStringList{QStringLiteral("/s")});
    QCOMPARE(record->cwd, canonical(real));
}

void TestGameStart::startsWindowsProgramThroughWine_data()
{
    // How Wine is named: by $WINE, or as "wine" on PATH ("@" is the test's
    // folder holding the stand-in).
    QTest::addColumn<std::optional<QByteArray>>("wine");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("standInName");

    QTest::newRow("$WINE") << std::optional<QByteArray>("@/wine-stand-in") << QByteArray("/nonexistent")
                           << QStringLiteral("wine-stand-in");
    // The relative entry and the folder that does not exist come first and must be passed over
    // without ending the search.
    QTest::newRow("wine on PATH, $WINE unset")
        << std::optional<QByteArray>() << QByteArray("relative:/nonexistent:@") << QStringLiteral("wine");
    // An empty variable counts as an unset one: the search goes to PATH and does not try to run an
    // empty name.
    QTest::newRow("wine on PATH, $WINE empty")
        << std::optional<QByteArray>("") << QByteArray("@") << QStringLiteral("wine");
}

void TestGameStart::startsWindowsProgramThroughWine()
{
    QFETCH(std::optional<QByteArray>, wine);
    QFETCH(QByteArray, path);
    QFETCH(QString, standInName);

    const QString bin = m_dir->filePath(QStringLiteral("bin"));
    const QByteArray binBytes = QFile::encodeName(bin);
    QVERIFY(writeFile(bin + u'/' + standInName, RecorderScript, ExecutableFile));
    if (wine)
        wine->replace('@', binBytes);
    path.replace('@', binBytes);
    // These settings must be made after the "@" has been replaced. A column without a value unsets
    // the variable, which is not the same as the empty text of the last row.
    const EnvSetting wineSetting("WINE", wine);
    const EnvSetting pathSetting("PATH", path);

    // Not executable itself: Wine runs it, not the system.
    const QString real = m_prefix + QStringLiteral("/drive_c/Games/ANNO 1503");
    QVERIFY(writeFile(real + QStringLiteral("/1503Startup.exe"), MzProgram, PlainFile));

    const QString folder = QStringLiteral("c:\\games\\ANNO 1503");
    QVERIFY(keelstart::changeDirectory(folder));
    const QString argument = QStringLiteral("/c\"Server 10.0.0.7 (LAN)\"");
    const std::optional<StartFailure> failure = keelstart::startProgram(keelstart::programPathFor(folder), argument);
    QVERIFY2(!failure, qPrintable(failure ? failure->reason : QString()));

    const std::optional<Record> record = waitForRecord(m_record);
    QVERIFY(record);
    // The drive is reached through the prefix's dosdevices folder, and the names after it have the
    // case found on disk: "c:\games" becomes "dosdevices/c:/Games".
    const QString unixProgram = m_prefix + QStringLiteral("/dosdevices/c:/Games/ANNO 1503/1503Startup.exe");
    // The program comes first and the argument second, whole, with its blanks and quotes. A helper
    // in use would show up here as an element of its own.
    QCOMPARE(record->args, (QStringList{unixProgram, argument}));
    // The path through the dosdevices link and the one through drive_c must name the same file.
    QCOMPARE(canonical(record->args.at(0)), canonical(real + QStringLiteral("/1503Startup.exe")));
    QCOMPARE(record->cwd, canonical(real));
}

namespace {
// Names the situation that startFails builds for a row. The table stores it as an int and the test
// casts it back, so the enum needs no declaration to Qt's type system.
enum class Setup {
    Missing,
    Folder,
    NoExecutePermission,
    Garbage,
    MissingInterpreter,
    WindowsNoWine,
    WindowsWineMissingFile,
    WindowsWineFolder,
    WindowsWineNotExecutable,
    WindowsWineNotOnPath,
    RelativeFolder,
    HelperMissing,
    HelperFolder,
    RelativePrefixWindowsFolder,
    RelativePrefixUnixFolder,
    NameEndsInBlank,
    NameEndsInDot,
    NameWithColon,
    NameWithQuestionMark,
    WindowsDamaged,
};
}

void TestGameStart::startFails_data()
{
    // The row carries only the number of its situation. The files, variables and folders behind it
    // are made in startFails, so a new value needs a look at both switches there.
    QTest::addColumn<int>("setup");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("advice"); // the further lines, "@" for the test's folder; empty: none

    // The reasons are the system's English error texts, while the further lines are the program's
    // own German ones.
    const QString noFile = QStringLiteral("No such file or directory");
    const QString exec = QStringLiteral("Exec format error");
    const QString noWine = QStringLiteral("wine: No such file or directory");
    const QString relative = QStringLiteral(
        "Die Umgebungsvariable WINEPREFIX muss ein absoluter Pfad sein (mit / am Anfang); gesetzt ist \u201eprefix\u201c.");
    const QString badName = QStringLiteral(
        "Wine kann den Ordnernamen \u201e%1\u201c nicht verwenden: Namen mit \\ : * ? \" < > | oder mit einem "
        "Punkt oder Leerzeichen am Ende zeigt Wine nicht. Bitte den Ordner umbenennen.");
    QTest::newRow("program missing") << int(Setup::Missing) << noFile
                                     << QStringLiteral("Im Ordner \u201e@/anno\u201c liegt kein 1503Startup.exe: Dort "
                                                       "ist Anno 1503 nicht installiert.");
    // An empty last column is a demand too: in this row and the next three no further line may be
    // given.
    QTest::newRow("folder by the program's name") << int(Setup::Folder) << exec << QString();
    QTest::newRow("script without execute permission") << int(Setup::NoExecutePermission) << exec << QString();
    QTest::newRow("executable that is no program") << int(Setup::Garbage) << exec << QString();
    // For a missing interpreter the system itself says "No such file or directory", as it does for
    // a missing program. The expected reason keeps the two cases apart.
    QTest::newRow("script whose interpreter is missing") << int(Setup::MissingInterpreter) << exec << QString();
    QTest::newRow("windows program, no wine on PATH")
        << int(Setup::WindowsNoWine) << noWine
        << QStringLiteral("Wine wurde nicht gefunden. Bitte Wine installieren (Debian: apt-get install wine).");
    QTest::newRow("windows program, $WINE names nothing")
        << int(Setup::WindowsWineMissingFile) << noWine
        << QStringLiteral("Die Umgebungsvariable WINE nennt \u201e@/bin/no-wine-here\u201c, das es nicht gibt.");
    // The reason is the one for a file that cannot run, not the one for a missing file, because
    // the path does exist.
    QTest::newRow("windows program, $WINE names a folder")
        << int(Setup::WindowsWineFolder) << exec
        << QStringLiteral("Die Umgebungsvariable WINE nennt den Ordner \u201e@/bin\u201c statt des Programms Wine.");
    QTest::newRow("windows program, $WINE names a file that cannot run")
        << int(Setup::WindowsWineNotExecutable) << exec
        << QStringLiteral("Die Umgebungsvariable WINE nennt \u201e@/bin/wine\u201c, das kein ausf\u00fchrbares "
                          "Programm ist.");
    QTest::newRow("windows program, $WINE names no program on PATH")
        << int(Setup::WindowsWineNotOnPath) << noWine
        << QStringLiteral("Die Umgebungsvariable WINE nennt \u201ewine-staging\u201c, das im Suchpfad (PATH) nicht "
                          "gefunden wurde.");
    QTest::newRow("relative folder resolved again from inside it")
        << int(Setup::RelativeFolder) << noFile << QStringLiteral("Den Ordner \u201eanno\u201c gibt es nicht.");
    QTest::newRow("start helper missing")
        << int(Setup::HelperMissing) << noFile
        << QStringLiteral("Der Starthelfer \u201e@/lib/gone.exe\u201c fehlt. Bitte Keelstart neu installieren.");
    QTest::newRow("start helper unreadable: a folder")
        << int(Setup::HelperFolder) << exec
        << QStringLiteral("Der Starthelfer \u201e@/lib\u201c kann nicht gelesen werden. Bitte Keelstart neu "
                          "installieren.");
    QTest::newRow("relative WINEPREFIX, windows folder") << int(Setup::RelativePrefixWindowsFolder) << noFile << relative;
    // The Unix folder and its program can be found without the prefix, so the reason is not the
    // missing file of the row above. The further line is the same, as the cause is.
    QTest::newRow("relative WINEPREFIX, unix folder through Z:")
        << int(Setup::RelativePrefixUnixFolder) << exec << relative;
    QTest::newRow("damaged windows program: cut off after its DOS header")
        << int(Setup::WindowsDamaged) << exec
        << QStringLiteral("Die Datei \u201e@/anno/1503Startup.exe\u201c ist besch\u00e4digt oder kein "
                          "Windows-Programm dieses Spiels.");
    QTest::newRow("folder name ending in a blank") << int(Setup::NameEndsInBlank) << exec << badName.arg("Anno ");
    QTest::newRow("folder name ending in a dot") << int(Setup::NameEndsInDot) << exec << badName.arg("Anno.");
    QTest::newRow("folder name with a colon") << int(Setup::NameWithColon) << exec << badName.arg("Anno: Gold");
    // The message has to name the part of the path at fault, "Spiele?", and not the game's own
    // folder below it.
    QTest::newRow("folder name with a question mark, deeper up")
        << int(Setup::NameWithQuestionMark) << exec << badName.arg("Spiele?");
}

// Works in two steps. The first switch chooses the folder, Wine and the prefix, and the second
// puts something, or nothing, at the program's place. Only then are the variables set and the
// start made, so the failure comes from the situation as a whole and not from a half-built one.
void TestGameStart::startFails()
{
    QFETCH(int, setup);
    QFETCH(QString, reason);
    QFETCH(QString, advice);

    QString folder = m_dir->filePath(QStringLiteral("anno"));
    const QString bin = m_dir->filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QDir().mkpath(bin));
    // A "wine" that cannot be run does not count as found.
    QVERIFY(writeFile(bin + QStringLiteral("/wine"), RecorderScript, PlainFile));
    // This one could run and would leave a record. The check at the end thus proves that the
    // failure was found before Wine was called.
    QVERIFY(writeFile(bin + QStringLiteral("/wine-stand-in"), RecorderScript, ExecutableFile));
    std::optional<QByteArray> wine;
    // The good prefix from init, unless a case below replaces it with a relative one.
    std::optional<QByteArray> prefix = QFile::encodeName(m_prefix);
    bool windowsProgram = true;
    switch (Setup(setup)) {
    case Setup::Missing:
    case Setup::Folder:
    case Setup::NoExecutePermission:
    case Setup::Garbage:
    case Setup::MissingInterpreter:
    case Setup::RelativeFolder:
        // These cases have no Windows program at the game's place, so no start helper is applied
        // for them further down.
        windowsProgram = false;
        break;
    case Setup::WindowsNoWine:
        break;
    case Setup::WindowsWineMissingFile:
        wine = QFile::encodeName(bin + QStringLiteral("/no-wine-here"));
        break;
    case Setup::WindowsWineFolder:
        wine = QFile::encodeName(bin);
        break;
    case Setup::WindowsWineNotExecutable:
        wine = QFile::encodeName(bin + QStringLiteral("/wine"));
        break;
    case Setup::WindowsWineNotOnPath:
        wine = "wine-staging";
        break;
    case Setup::HelperMissing:
        wine = QFile::encodeName(bin + QStringLiteral("/wine-stand-in"));
        // Applied already here. The general helper further down is used only while none is set, so
        // it does not replace this one.
        StartHelpers::both(m_dir->filePath(QStringLiteral("lib/gone.exe"))).apply();
        break;
    case Setup::HelperFolder:
        wine = QFile::encodeName(bin + QStringLiteral("/wine-stand-in"));
        // The folder exists, because init wrote its helper file below it. The path is therefore
        // found but cannot be read as a program.
        StartHelpers::both(m_dir->filePath(QStringLiteral("lib"))).apply();
        break;
    case Setup::RelativePrefixWindowsFolder:
        wine = QFile::encodeName(bin + QStringLiteral("/wine-stand-in"));
        prefix = "prefix"; // it exists, relative to the test's folder
        // With this current folder the relative name does lead to a real prefix. The failure then
        // comes from the name being relative and not from a prefix that is missing.
        QVERIFY(QDir::setCurrent(m_dir->path()));
        folder = QStringLiteral("C:\\Games\\ANNO 1503");
        // Written through the Unix path at once: the program path made from this folder is a
        // Windows one, which could not be used for creating the file.
        QVERIFY(writeFile(m_prefix + QStringLiteral("/drive_c/Games/ANNO 1503/1503Startup.exe"), MzProgram, PlainFile));
        break;
    case Setup::RelativePrefixUnixFolder:
        wine = QFile::encodeName(bin + QStringLiteral("/wine-stand-in"));
        prefix = "prefix";
        QVERIFY(QDir::setCurrent(m_dir->path()));
        break;
    case Setup::NameEndsInBlank:
        folder = m_dir->filePath(QStringLiteral("Anno "));
        break;
    case Setup::NameEndsInDot:
        folder = m_dir->filePath(QStringLiteral("Anno."));
        break;
    case Setup::NameWithColon:
        // Inside a prefix's drive C: too.
        folder = m_prefix + QStringLiteral("/drive_c/Anno: Gold");
        break;
    case Setup::NameWithQuestionMark:
        // The game's own folder has a good name here; the bad one is its parent.
        folder = m_dir->filePath(QStringLiteral("Spiele?/Anno 1503"));
        break;
    }
    // Computed while a folder that will later be relative is still absolute, so the files below
    // land in the test's folder.
    const QString program = keelstart::programPathFor(folder);
    switch (Setup(setup)) {
    case Setup::Missing:
    // Nothing to write: in the first case the absence is the point, and in the second the file is
    // already in the prefix.
    case Setup::RelativePrefixWindowsFolder:
        break;
    case Setup::Folder:
        QVERIFY(QDir().mkpath(program));
        break;
    case Setup::NoExecutePermission:
        // Even for root: a file without any execute bit is not run.
        QVERIFY(writeFile(program, RecorderScript, PlainFile));
        break;
    case Setup::Garbage:
        // It has the execute bit but neither a "#!" line nor the head of a binary, so the system
        // refuses to run it.
        QVERIFY(writeFile(program, "not a program\n", ExecutableFile));
        break;
    case Setup::MissingInterpreter:
        QVERIFY(writeFile(program, "#!/nonexistent/sh\n", ExecutableFile));
        break;
    case Setup::WindowsDamaged:
        // A DOS header is 64 bytes long, so the first 100 bytes keep it whole and lose what lies
        // further on. The file still looks like a Windows program at its beginning.
        QVERIFY(writeFile(program, peProgram(0x14c).left(100), PlainFile));
        break;
    case Setup::RelativeFolder:
        QVERIFY(writeFile(program, RecorderScript, ExecutableFile));
        QVERIFY(QDir::setCurrent(m_dir->path()));
        // From here on the folder is relative. changeDirectory enters "anno", and the program path
        // "anno/1503Startup.exe" is then resolved from inside it, as anno/anno/1503Startup.exe,
        // which does not exist.
        folder = QStringLiteral("anno");
        break;
    default:
        QVERIFY(writeFile(program, MzProgram, windowsProgram ? PlainFile : ExecutableFile));
        break;
    }
    const EnvSetting wineSetting("WINE", wine);
    // PATH holds nothing but the test's folder, whose "wine" has no execute bit, so a Wine on the
    // machine cannot turn an expected failure into a start.
    const EnvSetting pathSetting("PATH", QFile::encodeName(bin));
    const EnvSetting prefixSetting("WINEPREFIX", prefix);
    // init left the helper empty, so it is still empty here unless a case chose its own. Without a
    // helper the Windows program would go to Wine directly, by another way than the one these rows
    // are about.
    if (windowsProgram && keelstart::startHelper(keelstart::WindowsMachine::I386).isEmpty())
        StartHelpers::both(m_helper).apply();

    // The result is not checked here: what counts is the failure that startProgram reports
    // afterwards.
    keelstart::changeDirectory(folder);
    const std::optional<StartFailure> failure =
        keelstart::startProgram(keelstart::programPathFor(folder), QStringLiteral("/s"));
    QVERIFY(failure);
    QCOMPARE(failure->reason, reason);
    // The whole text is compared, so a row without advice also fails when an unexpected line
    // appears. The replacement works on a copy and puts the real folder in for "@".
    QCOMPARE(failure->advice, QString(advice).replace(u'@', m_dir->path()));
    // Nothing ran: neither the stand-in for Wine nor the program.
    QVERIFY(!QFile::exists(m_record));
}

// ---------------------------------------------------------------------------
// The hand-over to the start helper inside Wine. Here a shell script stands
// in for Wine and the helper; tst_winestart runs the real ones.

namespace {

// Keeps its standard input in $KEELSTART_RECORD.in, records its first
// argument and the variables that matter, one a line, "-" for an unset one,
// and its folder to $KEELSTART_RECORD; then answers "started".
const QByteArray HelperRecorderScript = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
out="$KEELSTART_RECORD"
cat > "$out.in"
{
  printf '%s\n' "$1"
  for v in KEELSTART_PROGRAM KEELSTART_ARGUMENT WINEPREFIX LC_ALL LC_CTYPE LANG LC_MESSAGES PWD; do
    eval "set=\${$v+x}"
    if [ -n "$set" ]; then eval "printf '%s\n' \"\$$v\""; else printf -- '-\n'; fi
  done
  printf '%s\n' "$(pwd -P)"
} > "$out.part" && mv "$out.part" "$out"
echo started >&3
)sh";

} // namespace





void TestGameStart::helperEnvironment_data()
{
    // The variables of the test's environment ("-" unsets one), the argument,
    // and what the helper sees: the decoded program and argument ("-" for no
    // variable at all) and the locale variables.
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<std::optional<QString>>("argument");
    QTest::addColumn<QString>("seenArgument");
    QTest::addColumn<QStringList>("seenLocale"); // LC_ALL, LC_CTYPE, LANG, LC_MESSAGES

    // The plain case: the character type is UTF-8 through LANG alone, so the locale should arrive
    // just as it was set.
    const QStringList utf8{"LC_ALL=-", "LC_CTYPE=-", "LANG=C.UTF-8", "LC_MESSAGES=-"};
    QTest::newRow("client switch with quotes, blanks and an umlaut")
        << utf8 << std::optional<QString>(QStringLiteral("/c\"Müller 10.0.0.7 (LAN)\""))
        << QStringLiteral("/c\"Müller 10.0.0.7 (LAN)\"") << QStringList{"-", "-", "C.UTF-8", "-"};
    // U+1F3F0 takes two UTF-16 units, D83C and DFF0. Both must arrive, in this order, to give the
    // character back.
    QTest::newRow("outside the basic plane: a surrogate pair")
        << utf8 << std::optional<QString>(QStringLiteral("/c\"\U0001F3F0 10.0.0.7\""))
        << QStringLiteral("/c\"\U0001F3F0 10.0.0.7\"") << QStringList{"-", "-", "C.UTF-8", "-"};
    // More than a pipe holds at once (64 KiB): written as the helper reads.
    const QString longAddress = QStringLiteral("/c\"10.0.0.7 ") + QString(40000, u'x') + u'"';
    QTest::newRow("40,000 characters, whole")
        << utf8 << std::optional<QString>(longAddress) << longAddress << QStringList{"-", "-", "C.UTF-8", "-"};
    QTest::newRow("no argument: none")
        << utf8 << std::optional<QString>() << QStringLiteral("-") << QStringList{"-", "-", "C.UTF-8", "-"};
    QTest::newRow("empty argument: an empty one")
        << utf8 << std::optional<QString>(QString()) << QString() << QStringList{"-", "-", "C.UTF-8", "-"};
    // The start has no argument, yet the surroundings hold variables by these names. Both must be
    // gone in the helper's environment, and the decoded input must have no argument either.
    QTest::newRow("a stale variable of ours is not passed on")
        << QStringList{"LC_ALL=-", "LC_CTYPE=-", "LANG=C.UTF-8", "LC_MESSAGES=-", "KEELSTART_ARGUMENT=x0041",
                       "KEELSTART_PROGRAM=x0041"}
        << std::optional<QString>() << QStringLiteral("-") << QStringList{"-", "-", "C.UTF-8", "-"};
    // LC_ALL outranks the other variables, so a UTF-8 LC_CTYPE has no effect beside it. It is
    // therefore removed and its "C" moves to LANG. LC_MESSAGES goes as well, since it was without
    // effect under LC_ALL and would now switch the messages to C.UTF-8.
    QTest::newRow("LC_ALL=C: UTF-8 character type, the rest stays C")
        << QStringList{"LC_ALL=C", "LC_CTYPE=-", "LANG=C.UTF-8", "LC_MESSAGES=C.UTF-8"}
        << std::optional<QString>(QStringLiteral("/s")) << QStringLiteral("/s")
        << QStringList{"-", "C.UTF-8", "C", "-"};
    QTest::newRow("LANG=C: only the character type changes")
        << QStringList{"LC_ALL=-", "LC_CTYPE=-", "LANG=C", "LC_MESSAGES=-"}
        << std::optional<QString>(QStringLiteral("/s")) << QStringLiteral("/s")
        << QStringList{"-", "C.UTF-8", "C", "-"};
    // LC_CTYPE outranks LANG for the character type, so the UTF-8 in LANG does not help and
    // LC_CTYPE itself has to change.
    QTest::newRow("LC_CTYPE=POSIX, LANG in UTF-8")
        << QStringList{"LC_ALL=-", "LC_CTYPE=POSIX", "LANG=C.UTF-8", "LC_MESSAGES=-"}
        << std::optional<QString>(QStringLiteral("/s")) << QStringLiteral("/s")
        << QStringList{"-", "C.UTF-8", "C.UTF-8", "-"};
    // LC_ALL already gives UTF-8, so the "C" in the two lower variables does not matter and stays.
    QTest::newRow("LC_ALL in UTF-8: untouched")
        << QStringList{"LC_ALL=C.UTF-8", "LC_CTYPE=C", "LANG=C", "LC_MESSAGES=-"}
        << std::optional<QString>(QStringLiteral("/s")) << QStringLiteral("/s")
        << QStringList{"C.UTF-8", "C", "C", "-"};
}

void TestGameStart::helperEnvironment()
{
    QFETCH(QStringList, environment);
    QFETCH(std::optional<QString>, argument);
    QFETCH(QString, seenArgument);
    QFETCH(QStringList, seenLocale);

    // EnvSetting keeps a pointer to the name: the names outlive the settings.
    std::list<QByteArray> names;
    // Declared after the names, so destroyed before them: the settings can still read their names
    // when they go.
    std::vector<std::unique_ptr<EnvSetting>> settings;
    for (const QString &entry : std::as_const(environment)) {
        names.push_back(entry.section(u'=', 0, 0).toLatin1());
        // Takes all that follows the first "=", so a value may hold further ones. A lone "-"
        // becomes an empty optional, which unsets the variable.
        const QString value = entry.section(u'=', 1);
        settings.push_back(std::make_unique<EnvSetting>(
            names.back().constData(),
            value == u"-" ? std::optional<QByteArray>() : std::optional<QByteArray>(value.toUtf8())));
    }

    const QString wine = m_dir->filePath(QStringLiteral("bin/wine"));
    QVERIFY(writeFile(wine, HelperRecorderScript, ExecutableFile));
    const EnvSetting wineSetting("WINE", QFile::encodeName(wine));
    const QString helper = m_helper;
    StartHelpers::both(helper).apply();

    const QString real = m_prefix + QStringLiteral("/drive_c/Games/ANNO 1503");
    QVERIFY(writeFile(real + QStringLiteral("/1503Startup.exe"), MzProgram, PlainFile));
    const QString folder = QStringLiteral("C:\\Games\\Anno 1503");
    QVERIFY(keelstart::changeDirectory(folder));
    const std::optional<StartFailure> failure = keelstart::startProgram(keelstart::programPathFor(folder), argument);
    QVERIFY2(!failure, qPrintable(failure ? failure->reason : QString()));

    QFile record(m_record);
    QVERIFY(record.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = record.readAll().split('\n');
    // One line for the first argument, eight for the variables and one for the folder make ten.
    // The line end after the last gives an empty eleventh piece.
    QCOMPARE(lines.size(), 11);
    // Wine is told to run the helper, and the game's program does not appear on the command line.
    QCOMPARE(QString::fromUtf8(lines.at(0)), helper);
    // The program and the argument come on standard input only.
    QCOMPARE(lines.at(1), QByteArray("-"));
    QCOMPARE(lines.at(2), QByteArray("-"));
    QFile inputFile(m_record + QStringLiteral(".in"));
    QVERIFY(inputFile.open(QIODevice::ReadOnly));
    const std::optional<HelperInput> input = decodeHelperInput(inputFile.readAll());
    QVERIFY(input);
    // The helper gets the Windows name in the spelling the caller used, "Anno 1503", although the
    // folder on disk is "ANNO 1503".
    QCOMPARE(input->program, QStringLiteral("C:\\Games\\Anno 1503\\1503Startup.exe"));
    QCOMPARE(input->argument ? *input->argument : QStringLiteral("-"), seenArgument);
    // The check above writes "-" for a missing argument, which a real argument of "-" would match
    // too. This one settles whether there was an argument at all.
    QCOMPARE(input->argument.has_value(), argument.has_value());
    QCOMPARE(input->flags, 0u); // no network game asked for
    QCOMPARE(QFile::decodeName(lines.at(3)), m_prefix);
    QStringList locale;
    for (int i = 4; i < 8; ++i)
        locale << QString::fromUtf8(lines.at(i));
    QCOMPARE(locale, seenLocale);
    // The folder as it was named, through the prefix's drive, for Wine to
    // name it C:.
    QCOMPARE(QFile::decodeName(lines.at(8)), m_prefix + QStringLiteral("/dosdevices/c:/Games/ANNO 1503"));
    QCOMPARE(QFile::decodeName(lines.at(9)), canonical(real));

    // A network game: the helper is asked to switch on the game's network play.
    QVERIFY(QFile::remove(m_record));
    keelstart::StartOptions network;
    network.networkGame = true;
    QVERIFY(!keelstart::startProgram(keelstart::programPathFor(folder), argument, network));
    QFile networkInput(m_record + QStringLiteral(".in"));
    QVERIFY(networkInput.open(QIODevice::ReadOnly));
    const std::optional<HelperInput> flagged = decodeHelperInput(networkInput.readAll());
    QVERIFY(flagged);
    QCOMPARE(flagged->flags, 1u);
}

void TestGameStart::helperAnswer_data()
{
    // What the stand-in for Wine and the helper does after its first line, the
    // program's head ("mz", "pe32", "pe64"), and the outcome: "started" or
    // the reason, with the further lines that name the cause.
    QTest::addColumn<QByteArray>("script");
    // Only "pe64" makes a difference to the file that helperAnswer writes; "mz" and "pe32" both
    // get the i386 head.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("advice");

    const QString exec = QStringLiteral("Exec format error");
    const QString no32 = QStringLiteral(
        "\nDiesem Wine fehlt die 32-Bit-Unterst\u00fctzung, die Anno 1503 braucht. Bitte wine32 installieren "
        "(Debian und Ubuntu: sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install "
        "wine32:i386).");
    const QString ended = QStringLiteral("Wine hat sich beendet, ohne das Spiel zu starten (Exit-Code %1).");
    const QString said = QStringLiteral("\nMeldung von Wine: ");
    // The answer comes on descriptor 3; standard output and standard error
    // carry Wine's messages.
    QTest::newRow("started") << QByteArray("echo started >&3") << "mz" << "started" << QString();
    // The pieces "sta" and "rted" arrive 0.3 seconds apart. A reader has to gather them until the
    // line end and not judge the first piece by itself.
    QTest::newRow("started, the line in pieces")
        << QByteArray("printf sta >&3; sleep 0.3; printf 'rted\\n' >&3") << "pe32" << "started" << QString();
    QTest::newRow("started, 64-bit") << QByteArray("echo started >&3") << "pe64" << "started" << QString();
    QTest::newRow("error 2: broken file") << QByteArray("echo 'error 2' >&3") << "mz" << exec << QString();
    QTest::newRow("error 8") << QByteArray("echo 'error 8' >&3") << "mz" << "Not enough memory" << QString();
    QTest::newRow("error 89") << QByteArray("echo 'error 89' >&3") << "mz" << "Resource temporarily unavailable"
                              << QString();
    // 2147942401 is 0x80070001. Its low 16 bits are 1, and the reason is chosen by that number,
    // not by the whole value.
    QTest::newRow("error 0x80070001, low bits compared")
        << QByteArray("echo 'error 2147942401' >&3") << "mz" << "Invalid argument" << QString();
    // The helper answered, so it did run, and a lack of 32-bit support cannot be the cause. The
    // hint must stay away even for an i386 program.
    QTest::newRow("error 5 for an i386 program: no hint")
        << QByteArray("echo 'error 5' >&3") << "pe32" << exec << QString();
    QTest::newRow("error 206: the command line is too long")
        << QByteArray("echo 'error 206' >&3") << "mz" << exec
        << QStringLiteral("Die Befehlszeile ist l\u00e4nger als die 32.767 Zeichen, die Windows annimmt. "
                          "Bitte eine k\u00fcrzere Server-Adresse eingeben.");
    QTest::newRow("ends without an answer or a message")
        << QByteArray("exit 53") << "pe64" << exec << ended.arg(53);
    // Lines that are empty or hold blanks alone do not count, and of the two others the later one
    // is quoted.
    QTest::newRow("ends without an answer: Wine's last line, empty ones passed over")
        << QByteArray("echo 'wine: erste' >&2; printf 'wine: /x is not owned by you\\n\\n  \\n' >&2; exit 1")
        << "pe64" << exec << ended.arg(1) + said + QStringLiteral("wine: /x is not owned by you");
    QTest::newRow("a last line without its end counts")
        << QByteArray("echo 'erste' >&2; printf 'wine: abgebrochen' >&2; exit 1")
        << "pe64" << exec << ended.arg(1) + said + QStringLiteral("wine: abgebrochen");
    // The script prints "wine: " and then 299 zeros and a 7. The cut at 200 keeps the 6 characters
    // before the digits and 194 zeros, so the 7 does not show.
    QTest::newRow("a long last line: its first 200 characters")
        << QByteArray("printf 'wine: %0300d\\n' 7 >&2; exit 2") << "pe64" << exec
        << ended.arg(2) + said + (QStringLiteral("wine: ") + QString(300, u'0')).left(200);
    // Wine's notes of what it has yet to do come by the dozen in any start;
    // a failure says more than what came after it.
    QTest::newRow("a failure before later lines, fixme lines passed over")
        << QByteArray("echo '0024:err:module:import_dll Library MSVCR80.dll not found' >&2; "
                      "echo 'wine: starting' >&2; echo '0024:fixme:ntdll:stub error' >&2; "
                      "echo 'fixme: later error' >&2; exit 1")
        << "pe64" << exec << ended.arg(1) + said + QStringLiteral("0024:err:module:import_dll Library MSVCR80.dll not found");
    QTest::newRow("Wine's messages on standard output count too")
        << QByteArray("echo 'Bad EXE format for Z:\\x.exe.'; exit 1") << "pe64" << exec
        << ended.arg(1) + said + QStringLiteral("Bad EXE format for Z:\\x.exe.");
    // The 32-bit helper did not run: Wine says why.
    QTest::newRow("32-bit helper refused by Wine's WoW64 mode")
        << QByteArray("echo '0104:err:environ:init_peb starting L\"h.exe\" in experimental wow64 mode' >&2; "
                      "echo '0104:err:module:load_wow64_ntdll failed to load L\"ntdll.dll\" error c0000135' >&2; "
                      "echo '0104:err:virtual:virtual_setup_exception stack overflow' >&2")
        << "pe32" << exec
        << ended.arg(0) + no32 + said
               + QStringLiteral("0104:err:module:load_wow64_ntdll failed to load L\"ntdll.dll\" error c0000135");
    // With the hint the further lines have a fixed order: how Wine ended, what has to be
    // installed, and last what Wine itself said.
    QTest::newRow("32-bit helper, Debian's wrapper says wine32 is missing")
        << QByteArray("echo 'it looks like wine32 is missing, you should install it.' >&2; exit 1") << "pe32" << exec
        << ended.arg(1) + no32 + said + QStringLiteral("it looks like wine32 is missing, you should install it.");
    // Without its line end "started" is no answer. It is not quoted as a message of Wine either,
    // because it came on descriptor 3.
    QTest::newRow("half an answer, then the end")
        << QByteArray("printf started >&3") << "pe64" << exec << ended.arg(0);
    QTest::newRow("killed") << QByteArray("kill -9 $$") << "pe64" << exec
                            << QStringLiteral("Wine wurde beendet, ohne das Spiel zu starten (Signal 9).");
    // "error" without a number and "error x" with something else in its place are no answers; the
    // first well-formed line decides.
    QTest::newRow("other lines before the answer are passed over")
        << QByteArray("echo hello >&3; echo 'error' >&3; echo 'error x' >&3; echo 'error 8' >&3") << "mz"
        << "Not enough memory" << QString();
    // The same word on standard output must not count, or a message by chance would pass for a
    // successful start.
    QTest::newRow("an answer on standard output is only a message")
        << QByteArray("echo started; exit 3") << "pe64" << exec << ended.arg(3) + said + QStringLiteral("started");
    QTest::newRow("other lines only, then the end") << QByteArray("echo hello >&3") << "pe64" << exec << ended.arg(0);
}

// Uses GameStart itself instead of startProgram, so that the states before and after the wait can
// be seen as well as the result.
void TestGameStart::helperAnswer()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, program);
    QFETCH(QString, outcome);
    QFETCH(QString, advice);

    const QString wine = m_dir->filePath(QStringLiteral("bin/wine"));
    // PATH is set inside the script, so that sleep is found whatever PATH the test was run with.
    QVERIFY(writeFile(wine, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + script + '\n', ExecutableFile));
    const EnvSetting wineSetting("WINE", QFile::encodeName(wine));
    StartHelpers::both(m_helper).apply();

    const QString folder = m_dir->filePath(QStringLiteral("anno"));
    // The machine numbers of the PE format: 0x8664 is x86-64 and 0x14c is i386. The start can tell
    // from them which of its two helpers the program needs.
    const QByteArray head = program == u"pe64" ? peProgram(0x8664) : peProgram(0x14c);
    QVERIFY(writeFile(folder + QStringLiteral("/1503Startup.exe"), head, PlainFile));
    QVERIFY(keelstart::changeDirectory(folder));

    keelstart::GameStart start(keelstart::programPathFor(folder), QStringLiteral("/s"));
    QVERIFY(!start.finished()); // the answer is awaited
    int steps = 0;
    start.wait([&steps] { ++steps; });
    QVERIFY(start.finished());
    QVERIFY(!start.cancelled());
    if (outcome == u"started") {
        QVERIFY2(!start.failure(), qPrintable(start.failure() ? start.failure()->reason : QString()));
        return;
    }
    QVERIFY(start.failure());
    QCOMPARE(start.failure()->reason, outcome);
    QCOMPARE(start.failure()->advice, advice);
}

// The answer counts, not the helper's end nor the pipe's: the game inherits
// handles, so both may come much later.
void TestGameStart::answerDoesNotWaitForHelperEnd()
{
    const QString wine = m_dir->filePath(QStringLiteral("bin/wine"));
    // The process id is written before the answer, so the record is complete when the start
    // returns. exec keeps both the process and its open descriptors, so neither the helper nor the
    // pipe ends for another 60 seconds.
    QVERIFY(writeFile(wine, "#!/bin/sh\necho $$ > \"$KEELSTART_RECORD\"\necho started >&3\nexec sleep 60\n",
                      ExecutableFile));
    const EnvSetting wineSetting("WINE", QFile::encodeName(wine));
    StartHelpers::both(m_helper).apply();
    const QString folder = m_dir->filePath(QStringLiteral("anno"));
    QVERIFY(writeFile(folder + QStringLiteral("/1503Startup.exe"), MzProgram, PlainFile));

    const std::optional<StartFailure> failure = keelstart::startProgram(keelstart::programPathFor(folder), {});
    QVERIFY(!failure);
    QFile record(m_record);
    QVERIFY(record.open(QIODevice::ReadOnly));
    const pid_t helper = record.readAll().trimmed().toInt();
    QVERIFY(helper > 0);
    // Signal 0 is not delivered; the call only tells whether the process can be reached. A start
    // that had waited for the helper's end would have come back a minute later and failed here.
    QCOMPARE(::kill(helper, 0), 0); // still there
    ::kill(helper, SIGKILL);
}

// What Wine and the game write after the answer still reaches the launcher's
// standard error, though the launcher itself ends at once.
void TestGameStart::laterOutputReachesStandardError()
{
    const QString wine = m_dir->filePath(QStringLiteral("bin/wine"));
    // The second between the answer and the text lets startProgram return first, so the text has
    // to be carried on without it.
    QVERIFY(writeFile(wine, "#!/bin/sh\necho started >&3\nsleep 1\necho 'written after the answer' >&2\n",
                      ExecutableFile));
    const EnvSetting wineSetting("WINE", QFile::encodeName(wine));
    StartHelpers::both(m_helper).apply();
    const QString folder = m_dir->filePath(QStringLiteral("anno"));
    QVERIFY(writeFile(folder + QStringLiteral("/1503Startup.exe"), MzProgram, PlainFile));

    // Standard error goes to a file while the start is made, so that the
    // process that carries the output on writes there too.
    const QString log = m_dir->filePath(QStringLiteral("stderr.log"));
    // Close-on-exec keeps this descriptor out of the started processes. The copy that dup2 makes
    // as standard error does not have that mark and is inherited.
    const int file = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    QVERIFY(file >= 0);
    // Kept so that the test's own standard error can be put back right after the start.
    const int saved = ::dup(STDERR_FILENO);
    QVERIFY(saved >= 0);
    ::dup2(file, STDERR_FILENO);
    const std::optional<StartFailure> failure = keelstart::startProgram(keelstart::programPathFor(folder), {});
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    // Checked only now that standard error is restored. A failed check leaves the function at once
    // and would otherwise let later messages of the test run go to the log.
    QVERIFY(!failure);

    const auto written = [&log] {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // The text comes about a second after the answer, so the log is read again and again, opened
    // anew each time, for up to five seconds.
    QTRY_VERIFY_WITH_TIMEOUT(written().contains("written after the answer"), 5000);
}



// Wine that never answers (a prompt in a new prefix, a broken Wine): cancel
// ends it and all it started for this start, also what left its process
// group, but nothing outside its session, where a Wine server lives.
void TestGameStart::cancelEndsWhatTheStartBegan()
{
    const QString wine = m_dir->filePath(QStringLiteral("bin/wine"));
    // Makes four processes: this shell, which becomes a sleep under the same process id, its
    // background sleep, the inner shell, and that shell's sleep in a group of its own. The id is
    // written to a side file and renamed, so a reader cannot find half a number.
    QVERIFY(writeFile(wine,
                      "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                      "sleep 1000 &\n"                                   // in its process group
                      "sh -c 'set -m; sleep 1000 & wait' &\n"           // a group of its own
                      "echo $$ > \"$KEELSTART_RECORD.part\"\n"
                      "mv \"$KEELSTART_RECORD.part\" \"$KEELSTART_RECORD\"\n"
                      "exec sleep 1000\n",
                      ExecutableFile));
    const EnvSetting wineSetting("WINE", QFile::encodeName(wine));
    StartHelpers::both(m_helper).apply();
    const QString folder = m_dir->filePath(QStringLiteral("anno"));
    QVERIFY(writeFile(folder + QStringLiteral("/1503Startup.exe"), MzProgram, PlainFile));

    // Another program's process, as a Wine server of the prefix would be.
    QProcess other;
    other.start(QStringLiteral("/bin/sleep"), {QStringLiteral("1000")});
    QVERIFY(other.waitForStarted());

    keelstart::GameStart start(keelstart::programPathFor(folder), std::nullopt);
    QVERIFY(!start.finished());
    // Cancelled from inside the wait, as the window does, once all four
    // processes of the stand-in run.
    qint64 helper = 0;
    // Filled during the wait, because after the cancel the processes can no longer be listed.
    QList<qint64> members;
    // A limit for the case that the four processes do not all appear. The start is then cancelled
    // all the same, and the count checked below fails instead of the test hanging.
    QDeadlineTimer deadline(20000);
    start.wait([&] {
        if (helper == 0) {
            QFile record(m_record);
            if (record.open(QIODevice::ReadOnly))
                helper = record.readAll().trimmed().toLongLong();
        }
        // Listed afresh in each round, since the processes appear one after the other, and only
        // once the session's leader is known.
        if (helper > 0)
            members = sessionMembers(helper);
        if (members.size() >= 4 || deadline.hasExpired())
            start.cancel();
    });
    QVERIFY(start.finished());
    QVERIFY(start.cancelled());
    // A cancelled start is neither a success nor a failure, so no reason may be given for it.
    QVERIFY(!start.failure());
    QVERIFY(members.size() >= 4);
    QVERIFY(members.contains(helper));

    QCOMPARE(sessionMembers(helper), QList<qint64>());
    // Each process is looked up by its id as well: one that had moved to another session would be
    // missing from the list above and could still be running.
    for (const qint64 pid : std::as_const(members))
        QVERIFY2(!running(pid), qPrintable(QString::number(pid)));
    // The helper, a child of this process, is reaped too.
    QCOMPARE(::waitpid(pid_t(helper), nullptr, WNOHANG), -1);
    QVERIFY(running(other.processId()));
    other.kill();
    other.waitForFinished();

    // Once cancelled, a start stays so.
    start.cancel();
    QVERIFY(start.cancelled());
}

// The box that offers to cancel comes after three seconds of waiting, not
// before.
void TestGameStart::stillStartingAfterThreeSeconds()
{
    const QString wine = m_dir->filePath(QStringLiteral("bin/wine"));
    // exec leaves a single process behind, which neither answers nor ends by itself within the
    // test's time.
    QVERIFY(writeFile(wine, "#!/bin/sh\nexec /bin/sleep 1000\n", ExecutableFile));
    const EnvSetting wineSetting("WINE", QFile::encodeName(wine));
    StartHelpers::both(m_helper).apply();
    const QString folder = m_dir->filePath(QStringLiteral("anno"));
    QVERIFY(writeFile(folder + QStringLiteral("/1503Startup.exe"), MzProgram, PlainFile));

    QElapsedTimer clock;
    // Started before the GameStart is made, so this clock is never behind the start's own: what it
    // calls early is early for the start too.
    clock.start();
    keelstart::GameStart start(keelstart::programPathFor(folder), QStringLiteral("/s"));
    // Stays at -1 if the wait ends without the cancel below, and the check of the lower limit then
    // fails.
    qint64 seenAt = -1;
    // A failed QVERIFY in here leaves only this function and not the test. The failure is noted
    // and the wait goes on to its end.
    start.wait([&] {
        if (clock.elapsed() < 2900)
            QVERIFY(!start.stillStarting());
        // The limit of ten seconds ends a wait in which the state never comes. The time noted is
        // then above the 6000 allowed below, so the test fails without hanging.
        if (start.stillStarting() || clock.elapsed() > 10000) {
            seenAt = clock.elapsed();
            start.cancel();
        }
    });
    // The lower limit is the start's own constant. The upper one leaves room for a slow machine
    // but would still catch a state that comes far too late.
    QVERIFY2(seenAt >= GameStart::kStillStartingMs && seenAt < 6000, qPrintable(QString::number(seenAt)));
    QVERIFY(start.cancelled());
    // A finished start is no longer still starting.
    QVERIFY(!start.stillStarting());
}

// Supplies a main function with a QCoreApplication and no window system, so the tests also run
// without a display.
QTEST_GUILESS_MAIN(TestGameStart)
#include "tst_gamestart.moc"
