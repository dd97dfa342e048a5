#include "platform/processstart.h"

#include "support/gamestandin.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <optional>
#include <unistd.h>

using namespace keelstart;
using namespace keelstart::test;

Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<QByteArray>)

namespace {

// Sets or unsets one environment variable for the life of the object.
class EnvSetting
{
public:
    EnvSetting(const char *name, const std::optional<QByteArray> &value)
        : m_name(name), m_wasSet(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~EnvSetting()
    {
        if (m_wasSet)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    EnvSetting(const EnvSetting &) = delete;
    EnvSetting &operator=(const EnvSetting &) = delete;

private:
    const char *m_name;
    bool m_wasSet;
    QByteArray m_old;
};

// Ignores one signal for the life of the object.
class IgnoredSignal
{
public:
    explicit IgnoredSignal(int signal) : m_signal(signal)
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(m_signal, &ignore, &m_old);
    }
    ~IgnoredSignal() { ::sigaction(m_signal, &m_old, nullptr); }
    IgnoredSignal(const IgnoredSignal &) = delete;
    IgnoredSignal &operator=(const IgnoredSignal &) = delete;

private:
    int m_signal;
    struct sigaction m_old = {};
};

} // namespace

class TestProcessStart : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void programPathFor_data();
    void programPathFor();
    void hostPath_data();
    void hostPath();
    void hostPathPrefix_data();
    void hostPathPrefix();
    void startsGame_data();
    void startsGame();
    void startsFromWindowsFolder();
    void startsWindowsProgramThroughWine_data();
    void startsWindowsProgramThroughWine();
    void startFails_data();
    void startFails();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_prefix;  // a Wine prefix: dosdevices/c: -> ../drive_c
    QString m_record;
    QString m_oldCwd;
};

void TestProcessStart::init()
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
}

void TestProcessStart::cleanup()
{
    QDir::setCurrent(m_oldCwd);
    qunsetenv("KEELSTART_RECORD");
    m_dir.reset();
}

void TestProcessStart::programPathFor_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("expected");

    QTest::newRow("windows folder")
        << QStringLiteral("C:\\Games\\ANNO 1503") << QStringLiteral("C:\\Games\\ANNO 1503\\1503Startup.exe");
    QTest::newRow("drive root gives two backslashes")
        << QStringLiteral("C:\\") << QStringLiteral("C:\\\\1503Startup.exe");
    QTest::newRow("drive only, lower case") << QStringLiteral("c:") << QStringLiteral("c:\\1503Startup.exe");
    QTest::newRow("drive-relative") << QStringLiteral("D:relative") << QStringLiteral("D:relative\\1503Startup.exe");
    QTest::newRow("empty folder") << QString() << QStringLiteral("/1503Startup.exe");
    QTest::newRow("unix folder") << QStringLiteral("/opt/Anno 1503") << QStringLiteral("/opt/Anno 1503/1503Startup.exe");
    QTest::newRow("unix trailing slash kept")
        << QStringLiteral("/opt/anno/") << QStringLiteral("/opt/anno//1503Startup.exe");
    QTest::newRow("relative unix folder") << QStringLiteral("games/anno") << QStringLiteral("games/anno/1503Startup.exe");
    QTest::newRow("digit is no drive") << QStringLiteral("1:\\x") << QStringLiteral("1:\\x/1503Startup.exe");
    QTest::newRow("non-ascii letter is no drive") << QStringLiteral("Ä:\\x") << QStringLiteral("Ä:\\x/1503Startup.exe");
}

void TestProcessStart::programPathFor()
{
    QFETCH(QString, folder);
    QFETCH(QString, expected);
    QCOMPARE(keelstart::programPathFor(folder), expected);
}

void TestProcessStart::hostPath_data()
{
    // "@" stands for the prefix's dosdevices folder.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    QTest::newRow("exact") << QStringLiteral("C:\\Games\\ANNO 1503") << QStringLiteral("@/c:/Games/ANNO 1503");
    QTest::newRow("other letter case")
        << QStringLiteral("c:\\GAMES\\anno 1503") << QStringLiteral("@/c:/Games/ANNO 1503");
    QTest::newRow("slashes doubled and trailing")
        << QStringLiteral("C:/games//anno 1503\\\\") << QStringLiteral("@/c:/Games/ANNO 1503");
    QTest::newRow("drive root, two backslashes")
        << QStringLiteral("C:\\\\1503Startup.exe") << QStringLiteral("@/c:/1503Startup.exe");
    QTest::newRow("drive only") << QStringLiteral("C:") << QStringLiteral("@/c:");
    QTest::newRow("missing element kept as written")
        << QStringLiteral("C:\\GAMES\\Missing\\1503startup.exe")
        << QStringLiteral("@/c:/Games/Missing/1503startup.exe");
    QTest::newRow("exact name before a case match, lower")
        << QStringLiteral("C:\\Games\\data") << QStringLiteral("@/c:/Games/data");
    QTest::newRow("exact name before a case match, upper")
        << QStringLiteral("C:\\Games\\Data") << QStringLiteral("@/c:/Games/Data");
    QTest::newRow("non-ascii case") << QStringLiteral("C:\\games\\ÄRGER") << QStringLiteral("@/c:/Games/ärger");
    QTest::newRow("dot and dot-dot")
        << QStringLiteral("C:\\Games\\Missing\\..\\.\\anno 1503") << QStringLiteral("@/c:/Games/ANNO 1503");
    QTest::newRow("dot-dot stops at the root")
        << QStringLiteral("C:\\..\\..\\games") << QStringLiteral("@/c:/Games");
    QTest::newRow("other drive, letter lowered")
        << QStringLiteral("Q:\\Spiele") << QStringLiteral("@/q:/Spiele");
    QTest::newRow("drive-relative") << QStringLiteral("D:relative") << QStringLiteral("@/d:/relative");
    QTest::newRow("unix path unchanged")
        << QStringLiteral("/opt/Anno 1503/1503Startup.exe") << QStringLiteral("/opt/Anno 1503/1503Startup.exe");
    QTest::newRow("relative path unchanged") << QStringLiteral("games\\anno") << QStringLiteral("games\\anno");
    QTest::newRow("empty unchanged") << QString() << QString();
    QTest::newRow("digit colon unchanged") << QStringLiteral("1:\\x") << QStringLiteral("1:\\x");
}

void TestProcessStart::hostPath()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    expected.replace(u'@', m_prefix + QStringLiteral("/dosdevices"));
    QCOMPARE(keelstart::hostPath(path), expected);
}

void TestProcessStart::hostPathPrefix_data()
{
    QTest::addColumn<std::optional<QByteArray>>("winePrefix");
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("expected");

    QTest::newRow("WINEPREFIX unset") << std::optional<QByteArray>() << QByteArray("/home/spieler")
                                      << QStringLiteral("/home/spieler/.wine/dosdevices/c:/Games");
    QTest::newRow("WINEPREFIX empty") << std::optional<QByteArray>("") << QByteArray("/home/spieler")
                                      << QStringLiteral("/home/spieler/.wine/dosdevices/c:/Games");
    QTest::newRow("trailing slashes dropped")
        << std::optional<QByteArray>("/srv/anno-prefix//") << QByteArray("/home/spieler")
        << QStringLiteral("/srv/anno-prefix/dosdevices/c:/Games");
}

void TestProcessStart::hostPathPrefix()
{
    QFETCH(std::optional<QByteArray>, winePrefix);
    QFETCH(QByteArray, home);
    QFETCH(QString, expected);
    const EnvSetting prefixSetting("WINEPREFIX", winePrefix);
    const EnvSetting homeSetting("HOME", home);
    QCOMPARE(keelstart::hostPath(QStringLiteral("C:\\Games")), expected);
}

void TestProcessStart::startsGame_data()
{
    QTest::addColumn<QString>("folderName");
    QTest::addColumn<std::optional<QString>>("argument");
    QTest::addColumn<QStringList>("expectedArgs");

    QTest::newRow("single player, no argument")
        << QStringLiteral("anno") << std::optional<QString>() << QStringList();
    QTest::newRow("server") << QStringLiteral("anno") << std::optional<QString>(QStringLiteral("/s"))
                            << QStringList{QStringLiteral("/s")};
    QTest::newRow("client, blanks and parentheses in one element")
        << QStringLiteral("anno") << std::optional<QString>(QStringLiteral("/c\"Server 10.0.0.7 (LAN)\""))
        << QStringList{QStringLiteral("/c\"Server 10.0.0.7 (LAN)\"")};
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

void TestProcessStart::startsGame()
{
    QFETCH(QString, folderName);
    QFETCH(std::optional<QString>, argument);
    QFETCH(QStringList, expectedArgs);

    const QString folder = m_dir->filePath(folderName);
    QVERIFY(writeFile(folder + QStringLiteral("/1503Startup.exe"), RecorderScript, ExecutableFile));

    QVERIFY(keelstart::changeDirectory(folder));
    // As in the launcher, whose sockets make Qt ignore SIGPIPE.
    const IgnoredSignal ignorePipe(SIGPIPE);
    const std::optional<QString> failure = keelstart::startProgram(keelstart::programPathFor(folder), argument);
    QVERIFY2(!failure, qPrintable(failure.value_or(QString())));

    const std::optional<Record> record = waitForRecord(m_record);
    QVERIFY(record);
    QCOMPARE(record->args, expectedArgs);
    QCOMPARE(record->cwd, canonical(folder));
    // The game leads a session of its own, apart from the launcher's terminal.
    QCOMPARE(record->sid, record->pid);
    QVERIFY(record->sid != ::getsid(0));
    QCOMPARE(record->ignoredSignals & (quint64(1) << (SIGPIPE - 1)), quint64(0));
    QVERIFY(!QFile::exists(folder + QStringLiteral("/x")));
}

void TestProcessStart::startsFromWindowsFolder()
{
    const QString real = m_prefix + QStringLiteral("/drive_c/Games/ANNO 1503");
    QVERIFY(writeFile(real + QStringLiteral("/1503Startup.exe"), RecorderScript, ExecutableFile));

    const QString folder = QStringLiteral("C:\\GAMES\\anno 1503");
    QVERIFY(keelstart::changeDirectory(folder));
    const std::optional<QString> failure =
        keelstart::startProgram(keelstart::programPathFor(folder), QStringLiteral("/s"));
    QVERIFY2(!failure, qPrintable(failure.value_or(QString())));

    const std::optional<Record> record = waitForRecord(m_record);
    QVERIFY(record);
    QCOMPARE(record->args, QStringList{QStringLiteral("/s")});
    QCOMPARE(record->cwd, canonical(real));
}

void TestProcessStart::startsWindowsProgramThroughWine_data()
{
    // How Wine is named: by $WINE, or as "wine" on PATH ("@" is the test's
    // folder holding the stand-in).
    QTest::addColumn<std::optional<QByteArray>>("wine");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("standInName");

    QTest::newRow("$WINE") << std::optional<QByteArray>("@/wine-stand-in") << QByteArray("/nonexistent")
                           << QStringLiteral("wine-stand-in");
    QTest::newRow("wine on PATH, $WINE unset")
        << std::optional<QByteArray>() << QByteArray("relative:/nonexistent:@") << QStringLiteral("wine");
    QTest::newRow("wine on PATH, $WINE empty")
        << std::optional<QByteArray>("") << QByteArray("@") << QStringLiteral("wine");
}

void TestProcessStart::startsWindowsProgramThroughWine()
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
    const EnvSetting wineSetting("WINE", wine);
    const EnvSetting pathSetting("PATH", path);

    // Not executable itself: Wine runs it, not the system.
    const QString real = m_prefix + QStringLiteral("/drive_c/Games/ANNO 1503");
    QVERIFY(writeFile(real + QStringLiteral("/1503Startup.exe"), MzProgram, PlainFile));

    const QString folder = QStringLiteral("c:\\games\\ANNO 1503");
    QVERIFY(keelstart::changeDirectory(folder));
    const QString argument = QStringLiteral("/c\"Server 10.0.0.7 (LAN)\"");
    const std::optional<QString> failure = keelstart::startProgram(keelstart::programPathFor(folder), argument);
    QVERIFY2(!failure, qPrintable(failure.value_or(QString())));

    const std::optional<Record> record = waitForRecord(m_record);
    QVERIFY(record);
    const QString unixProgram = m_prefix + QStringLiteral("/dosdevices/c:/Games/ANNO 1503/1503Startup.exe");
    QCOMPARE(record->args, (QStringList{unixProgram, argument}));
    QCOMPARE(canonical(record->args.at(0)), canonical(real + QStringLiteral("/1503Startup.exe")));
    QCOMPARE(record->cwd, canonical(real));
}

namespace {
enum class Setup {
    Missing,
    Folder,
    NoExecutePermission,
    Garbage,
    MissingInterpreter,
    WindowsNoWine,
    WindowsWineMissingFile,
    RelativeFolder,
};
}

void TestProcessStart::startFails_data()
{
    QTest::addColumn<int>("setup");
    QTest::addColumn<QString>("reason");

    QTest::newRow("program missing") << int(Setup::Missing) << QStringLiteral("No such file or directory");
    QTest::newRow("folder by the program's name")
        << int(Setup::Folder) << QStringLiteral("Exec format error");
    QTest::newRow("script without execute permission")
        << int(Setup::NoExecutePermission) << QStringLiteral("Exec format error");
    QTest::newRow("executable that is no program")
        << int(Setup::Garbage) << QStringLiteral("Exec format error");
    QTest::newRow("script whose interpreter is missing")
        << int(Setup::MissingInterpreter) << QStringLiteral("Exec format error");
    QTest::newRow("windows program, no wine on PATH")
        << int(Setup::WindowsNoWine) << QStringLiteral("wine: No such file or directory");
    QTest::newRow("windows program, $WINE names nothing")
        << int(Setup::WindowsWineMissingFile) << QStringLiteral("wine: No such file or directory");
    QTest::newRow("relative folder resolved again from inside it")
        << int(Setup::RelativeFolder) << QStringLiteral("No such file or directory");
}

void TestProcessStart::startFails()
{
    QFETCH(int, setup);
    QFETCH(QString, reason);

    QString folder = m_dir->filePath(QStringLiteral("anno"));
    const QString program = folder + QStringLiteral("/1503Startup.exe");
    const QString bin = m_dir->filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QDir().mkpath(bin));
    // A "wine" that cannot be run does not count as found.
    QVERIFY(writeFile(bin + QStringLiteral("/wine"), RecorderScript, PlainFile));
    std::optional<QByteArray> wine;
    switch (Setup(setup)) {
    case Setup::Missing:
        break;
    case Setup::Folder:
        QVERIFY(QDir().mkpath(program));
        break;
    case Setup::NoExecutePermission:
        // Even for root: a file without any execute bit is not run.
        QVERIFY(writeFile(program, RecorderScript, PlainFile));
        break;
    case Setup::Garbage:
        QVERIFY(writeFile(program, "not a program\n", ExecutableFile));
        break;
    case Setup::MissingInterpreter:
        QVERIFY(writeFile(program, "#!/nonexistent/sh\n", ExecutableFile));
        break;
    case Setup::WindowsNoWine:
        QVERIFY(writeFile(program, "MZ", ExecutableFile));
        break;
    case Setup::WindowsWineMissingFile:
        QVERIFY(writeFile(program, "MZ", PlainFile));
        wine = QFile::encodeName(bin + QStringLiteral("/no-wine-here"));
        break;
    case Setup::RelativeFolder:
        QVERIFY(writeFile(program, RecorderScript, ExecutableFile));
        QVERIFY(QDir::setCurrent(m_dir->path()));
        folder = QStringLiteral("anno");
        break;
    }
    const EnvSetting wineSetting("WINE", wine);
    const EnvSetting pathSetting("PATH", QFile::encodeName(bin));

    keelstart::changeDirectory(folder);
    const std::optional<QString> failure =
        keelstart::startProgram(keelstart::programPathFor(folder), QStringLiteral("/s"));
    QCOMPARE(failure.value_or(QStringLiteral("(started)")), reason);
}

QTEST_GUILESS_MAIN(TestProcessStart)
#include "tst_processstart.moc"
