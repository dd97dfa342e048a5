#include "platform/processstart.h"
#include "platform/wineprefix.h"

#include "support/gamestandin.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <list>
#include <vector>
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
    void reasonForWindowsError_data();
    void reasonForWindowsError();
    void wineTarget_data();
    void wineTarget();
    void helperEnvironment_data();
    void helperEnvironment();
    void helperAnswer_data();
    void helperAnswer();
    void answerDoesNotWaitForHelperEnd();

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
    // Windows programs go to Wine directly unless a test names a helper.
    keelstart::setStartHelper(QString());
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
    const std::optional<StartFailure> failure = keelstart::startProgram(keelstart::programPathFor(folder), argument);
    QVERIFY2(!failure, qPrintable(failure ? failure->reason : QString()));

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
    const std::optional<StartFailure> failure =
        keelstart::startProgram(keelstart::programPathFor(folder), QStringLiteral("/s"));
    QVERIFY2(!failure, qPrintable(failure ? failure->reason : QString()));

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
    const std::optional<StartFailure> failure = keelstart::startProgram(keelstart::programPathFor(folder), argument);
    QVERIFY2(!failure, qPrintable(failure ? failure->reason : QString()));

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
    QTest::addColumn<bool>("wineAdvice"); // a line that says to install Wine

    QTest::newRow("program missing") << int(Setup::Missing) << QStringLiteral("No such file or directory") << false;
    QTest::newRow("folder by the program's name")
        << int(Setup::Folder) << QStringLiteral("Exec format error") << false;
    QTest::newRow("script without execute permission")
        << int(Setup::NoExecutePermission) << QStringLiteral("Exec format error") << false;
    QTest::newRow("executable that is no program")
        << int(Setup::Garbage) << QStringLiteral("Exec format error") << false;
    QTest::newRow("script whose interpreter is missing")
        << int(Setup::MissingInterpreter) << QStringLiteral("Exec format error") << false;
    QTest::newRow("windows program, no wine on PATH")
        << int(Setup::WindowsNoWine) << QStringLiteral("wine: No such file or directory") << true;
    QTest::newRow("windows program, $WINE names nothing")
        << int(Setup::WindowsWineMissingFile) << QStringLiteral("wine: No such file or directory") << true;
    QTest::newRow("relative folder resolved again from inside it")
        << int(Setup::RelativeFolder) << QStringLiteral("No such file or directory") << false;
}

void TestProcessStart::startFails()
{
    QFETCH(int, setup);
    QFETCH(QString, reason);
    QFETCH(bool, wineAdvice);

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
    const std::optional<StartFailure> failure =
        keelstart::startProgram(keelstart::programPathFor(folder), QStringLiteral("/s"));
    QVERIFY(failure);
    QCOMPARE(failure->reason, reason);
    QCOMPARE(failure->advice.isEmpty(), !wineAdvice);
}

// ---------------------------------------------------------------------------
// The hand-over to the start helper inside Wine. Here a shell script stands
// in for Wine and the helper; tst_winestart runs the real ones.

namespace {

// A text as the start helper receives it: "x" and four hex digits per UTF-16
// code unit. Empty text for anything else.
QString decodeForHelper(const QByteArray &value)
{
    if (!value.startsWith('x') || (value.size() - 1) % 4 != 0)
        return QStringLiteral("(undecodable)");
    QString text;
    for (qsizetype i = 1; i < value.size(); i += 4) {
        bool ok = false;
        text += QChar(char16_t(value.mid(i, 4).toUShort(&ok, 16)));
        if (!ok)
            return QStringLiteral("(undecodable)");
    }
    return text;
}

// Records its first argument and the variables that matter, one a line,
// "-" for an unset one, to $KEELSTART_RECORD; then answers "started".
const QByteArray HelperRecorderScript = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
out="$KEELSTART_RECORD"
{
  printf '%s\n' "$1"
  for v in KEELSTART_PROGRAM KEELSTART_ARGUMENT WINEPREFIX LC_ALL LC_CTYPE LANG LC_MESSAGES; do
    eval "set=\${$v+x}"
    if [ -n "$set" ]; then eval "printf '%s\n' \"\$$v\""; else printf -- '-\n'; fi
  done
  printf '%s\n' "$(pwd -P)"
} > "$out.part" && mv "$out.part" "$out"
echo started
)sh";

// The head of a Windows program whose PE header names `machine`.
QByteArray peProgram(quint16 machine)
{
    QByteArray head(64, '\0');
    head[0] = 'M';
    head[1] = 'Z';
    head[0x3c] = 0x40; // the PE header follows at once
    head += QByteArray("PE\0\0", 4);
    head += char(machine & 0xff);
    head += char(machine >> 8);
    head += QByteArray(200, '\0');
    return head;
}

} // namespace

void TestProcessStart::reasonForWindowsError_data()
{
    QTest::addColumn<quint32>("code");
    QTest::addColumn<QString>("reason");

    const QString exec = QStringLiteral("Exec format error");
    QTest::newRow("ERROR_INVALID_FUNCTION") << quint32(1) << QStringLiteral("Invalid argument");
    QTest::newRow("ERROR_NOT_ENOUGH_MEMORY") << quint32(8) << QStringLiteral("Not enough memory");
    QTest::newRow("ERROR_NO_PROC_SLOTS") << quint32(89) << QStringLiteral("Resource temporarily unavailable");
    QTest::newRow("high bits ignored: 0x80070008") << quint32(0x80070008u) << QStringLiteral("Not enough memory");
    QTest::newRow("high bits ignored: 0x10001") << quint32(0x10001u) << QStringLiteral("Invalid argument");
    QTest::newRow("file not found (broken program under Wine)") << quint32(2) << exec;
    QTest::newRow("access denied") << quint32(5) << exec;
    QTest::newRow("bad exe format") << quint32(193) << exec;
    QTest::newRow("no 32-bit support under Wine") << quint32(1359) << exec;
    QTest::newRow("zero is no success here") << quint32(0) << exec;
    QTest::newRow("low bits zero: 0x10000") << quint32(0x10000u) << exec;
}

void TestProcessStart::reasonForWindowsError()
{
    QFETCH(quint32, code);
    QFETCH(QString, reason);
    QCOMPARE(keelstart::reasonForWindowsError(code), reason);
}

void TestProcessStart::wineTarget_data()
{
    // "@" stands for the test's folder in Unix paths, "%" for the same in
    // Windows paths (backslashes), "P" for the $WINEPREFIX prefix.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("windowsPath");

    const QString exe = QStringLiteral("/1503Startup.exe");
    QTest::newRow("windows path: $WINEPREFIX, as written")
        << "c:\\games\\ANNO 1503\\1503Startup.exe" << "P" << "c:\\games\\ANNO 1503\\1503Startup.exe";
    QTest::newRow("inside another prefix's drive_c")
        << "@/other/drive_c/Games/ANNO 1503" + exe << "@/other" << "C:\\Games\\ANNO 1503\\1503Startup.exe";
    QTest::newRow("through another prefix's dosdevices")
        << "@/other/dosdevices/c:/Games/ANNO 1503" + exe << "@/other" << "C:\\Games\\ANNO 1503\\1503Startup.exe";
    QTest::newRow("through a drive outside drive_c")
        << "@/other/dosdevices/d:/Anno" + exe << "@/other" << "D:\\Anno\\1503Startup.exe";
    QTest::newRow("the deepest drive names it")
        << "@/other/drive_c/Spiele/Anno" + exe << "@/other" << "E:\\Anno\\1503Startup.exe";
    QTest::newRow("symbolic link into drive_c")
        << "@/link" + exe << "@/other" << "C:\\Games\\ANNO 1503\\1503Startup.exe";
    QTest::newRow("prefix inside a prefix: the inner one")
        << "@/other/drive_c/inner/drive_c/G" + exe << "@/other/drive_c/inner" << "C:\\G\\1503Startup.exe";
    QTest::newRow("drive_c without dosdevices is no prefix")
        << "@/plain/drive_c/G" + exe << "P" << "Z:%\\plain\\drive_c\\G\\1503Startup.exe";
    QTest::newRow("a drive's folder, reached directly: Z:")
        << "@/cdrom/Anno" + exe << "P" << "Z:%\\cdrom\\Anno\\1503Startup.exe";
    QTest::newRow("unix folder outside any prefix: Z:")
        << "@/Anno 1503 (Gold)" + exe << "P" << "Z:%\\Anno 1503 (Gold)\\1503Startup.exe";
    QTest::newRow("relative unix folder from the current one")
        << "anno/../Anno Ü" + exe << "P" << "Z:%\\Anno Ü\\1503Startup.exe";
}

void TestProcessStart::wineTarget()
{
    QFETCH(QString, path);
    QFETCH(QString, prefix);
    QFETCH(QString, windowsPath);

    const QString root = m_dir->path();
    const QString other = root + QStringLiteral("/other");
    QVERIFY(makeWinePrefix(other));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/cdrom/Anno")));
    QVERIFY(QDir().mkpath(other + QStringLiteral("/drive_c/Spiele/Anno")));
    QVERIFY(QFile::link(root + QStringLiteral("/cdrom"), other + QStringLiteral("/dosdevices/d:")));
    QVERIFY(QFile::link(QStringLiteral("../drive_c/Spiele"), other + QStringLiteral("/dosdevices/e:")));
    QVERIFY(QFile::link(QStringLiteral("/"), other + QStringLiteral("/dosdevices/z:")));
    QVERIFY(QFile::link(other + QStringLiteral("/drive_c/Games/ANNO 1503"), root + QStringLiteral("/link")));
    QVERIFY(makeWinePrefix(other + QStringLiteral("/drive_c/inner")));
    QVERIFY(QDir().mkpath(other + QStringLiteral("/drive_c/inner/drive_c/G")));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/plain/drive_c/G")));
    QVERIFY(QDir::setCurrent(root));

    QString windowsRoot = root;
    windowsRoot.replace(u'/', u'\\');
    path.replace(u'@', root);
    prefix = prefix == u"P" ? m_prefix : prefix.replace(u'@', root);
    windowsPath.replace(u'%', windowsRoot);

    const WineTarget target = keelstart::wineTargetFor(path);
    QCOMPARE(target.prefix, prefix);
    QCOMPARE(target.windowsPath, windowsPath);
}

void TestProcessStart::helperEnvironment_data()
{
    // The variables of the test's environment ("-" unsets one), the argument,
    // and what the helper sees: the decoded program and argument ("-" for no
    // variable at all) and the locale variables.
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<std::optional<QString>>("argument");
    QTest::addColumn<QString>("seenArgument");
    QTest::addColumn<QStringList>("seenLocale"); // LC_ALL, LC_CTYPE, LANG, LC_MESSAGES

    const QStringList utf8{"LC_ALL=-", "LC_CTYPE=-", "LANG=C.UTF-8", "LC_MESSAGES=-"};
    QTest::newRow("client switch with quotes, blanks and an umlaut")
        << utf8 << std::optional<QString>(QStringLiteral("/c\"Müller 10.0.0.7 (LAN)\""))
        << QStringLiteral("/c\"Müller 10.0.0.7 (LAN)\"") << QStringList{"-", "-", "C.UTF-8", "-"};
    QTest::newRow("no argument: no variable")
        << utf8 << std::optional<QString>() << QStringLiteral("-") << QStringList{"-", "-", "C.UTF-8", "-"};
    QTest::newRow("empty argument: an empty one")
        << utf8 << std::optional<QString>(QString()) << QString() << QStringList{"-", "-", "C.UTF-8", "-"};
    QTest::newRow("a stale variable of ours is not passed on")
        << QStringList{"LC_ALL=-", "LC_CTYPE=-", "LANG=C.UTF-8", "LC_MESSAGES=-", "KEELSTART_ARGUMENT=x0041"}
        << std::optional<QString>() << QStringLiteral("-") << QStringList{"-", "-", "C.UTF-8", "-"};
    QTest::newRow("LC_ALL=C: UTF-8 character type, the rest stays C")
        << QStringList{"LC_ALL=C", "LC_CTYPE=-", "LANG=C.UTF-8", "LC_MESSAGES=C.UTF-8"}
        << std::optional<QString>(QStringLiteral("/s")) << QStringLiteral("/s")
        << QStringList{"-", "C.UTF-8", "C", "-"};
    QTest::newRow("LANG=C: only the character type changes")
        << QStringList{"LC_ALL=-", "LC_CTYPE=-", "LANG=C", "LC_MESSAGES=-"}
        << std::optional<QString>(QStringLiteral("/s")) << QStringLiteral("/s")
        << QStringList{"-", "C.UTF-8", "C", "-"};
    QTest::newRow("LC_CTYPE=POSIX, LANG in UTF-8")
        << QStringList{"LC_ALL=-", "LC_CTYPE=POSIX", "LANG=C.UTF-8", "LC_MESSAGES=-"}
        << std::optional<QString>(QStringLiteral("/s")) << QStringLiteral("/s")
        << QStringList{"-", "C.UTF-8", "C.UTF-8", "-"};
    QTest::newRow("LC_ALL in UTF-8: untouched")
        << QStringList{"LC_ALL=C.UTF-8", "LC_CTYPE=C", "LANG=C", "LC_MESSAGES=-"}
        << std::optional<QString>(QStringLiteral("/s")) << QStringLiteral("/s")
        << QStringList{"C.UTF-8", "C", "C", "-"};
}

void TestProcessStart::helperEnvironment()
{
    QFETCH(QStringList, environment);
    QFETCH(std::optional<QString>, argument);
    QFETCH(QString, seenArgument);
    QFETCH(QStringList, seenLocale);

    // EnvSetting keeps a pointer to the name: the names outlive the settings.
    std::list<QByteArray> names;
    std::vector<std::unique_ptr<EnvSetting>> settings;
    for (const QString &entry : std::as_const(environment)) {
        names.push_back(entry.section(u'=', 0, 0).toLatin1());
        const QString value = entry.section(u'=', 1);
        settings.push_back(std::make_unique<EnvSetting>(
            names.back().constData(),
            value == u"-" ? std::optional<QByteArray>() : std::optional<QByteArray>(value.toUtf8())));
    }

    const QString wine = m_dir->filePath(QStringLiteral("bin/wine"));
    QVERIFY(writeFile(wine, HelperRecorderScript, ExecutableFile));
    const EnvSetting wineSetting("WINE", QFile::encodeName(wine));
    const QString helper = QStringLiteral("/opt/keelstart/bin/keelstart-winestart.exe");
    keelstart::setStartHelper(helper);

    const QString real = m_prefix + QStringLiteral("/drive_c/Games/ANNO 1503");
    QVERIFY(writeFile(real + QStringLiteral("/1503Startup.exe"), MzProgram, PlainFile));
    const QString folder = QStringLiteral("C:\\Games\\Anno 1503");
    QVERIFY(keelstart::changeDirectory(folder));
    const std::optional<StartFailure> failure = keelstart::startProgram(keelstart::programPathFor(folder), argument);
    QVERIFY2(!failure, qPrintable(failure ? failure->reason : QString()));

    QFile record(m_record);
    QVERIFY(record.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = record.readAll().split('\n');
    QCOMPARE(lines.size(), 10);
    QCOMPARE(QString::fromUtf8(lines.at(0)), helper);
    QCOMPARE(decodeForHelper(lines.at(1)), QStringLiteral("C:\\Games\\Anno 1503\\1503Startup.exe"));
    QCOMPARE(lines.at(2) == "-" ? QStringLiteral("-") : decodeForHelper(lines.at(2)), seenArgument);
    QCOMPARE(QFile::decodeName(lines.at(3)), m_prefix);
    QStringList locale;
    for (int i = 4; i < 8; ++i)
        locale << QString::fromUtf8(lines.at(i));
    QCOMPARE(locale, seenLocale);
    QCOMPARE(QFile::decodeName(lines.at(8)), canonical(real));
}

void TestProcessStart::helperAnswer_data()
{
    // What the stand-in for Wine and the helper does after its first line, the
    // program's head ("mz", "pe32", "pe64"), and the outcome: "started" or
    // the reason, with or without the line about 32-bit support.
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<bool>("advice32");

    const QString exec = QStringLiteral("Exec format error");
    QTest::newRow("started") << QByteArray("echo started") << "mz" << "started" << false;
    QTest::newRow("started, the line in pieces")
        << QByteArray("printf sta; sleep 0.3; printf 'rted\\n'") << "pe32" << "started" << false;
    QTest::newRow("error 2: broken file") << QByteArray("echo 'error 2'") << "mz" << exec << false;
    QTest::newRow("error 8") << QByteArray("echo 'error 8'") << "mz" << "Not enough memory" << false;
    QTest::newRow("error 89") << QByteArray("echo 'error 89'") << "mz" << "Resource temporarily unavailable" << false;
    QTest::newRow("error 0x80070001, low bits compared")
        << QByteArray("echo 'error 2147942401'") << "mz" << "Invalid argument" << false;
    QTest::newRow("error 1359 for an i386 program: no 32-bit support")
        << QByteArray("echo 'error 1359'") << "pe32" << exec << true;
    QTest::newRow("error 193 for an i386 program") << QByteArray("echo 'error 193'") << "pe32" << exec << true;
    QTest::newRow("error 1359 for an x86_64 program") << QByteArray("echo 'error 1359'") << "pe64" << exec << false;
    QTest::newRow("error 5 for an i386 program: no hint")
        << QByteArray("echo 'error 5'") << "pe32" << exec << false;
    QTest::newRow("ends without an answer")
        << QByteArray("exit 53") << "mz" << "Wine ended without starting the game (exit code 53)" << false;
    QTest::newRow("half a line, then the end")
        << QByteArray("printf started") << "mz" << "Wine ended without starting the game (exit code 0)" << false;
    QTest::newRow("killed") << QByteArray("kill -9 $$") << "mz" << "Wine ended without starting the game (signal 9)"
                            << false;
    QTest::newRow("other lines before the answer are passed over")
        << QByteArray("echo hello; echo 'error'; echo 'error x'; echo 'error 8'") << "mz" << "Not enough memory" << false;
    QTest::newRow("other lines only, then the end")
        << QByteArray("echo hello") << "mz" << "Wine ended without starting the game (exit code 0)" << false;
}

void TestProcessStart::helperAnswer()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, program);
    QFETCH(QString, outcome);
    QFETCH(bool, advice32);

    const QString wine = m_dir->filePath(QStringLiteral("bin/wine"));
    QVERIFY(writeFile(wine, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + script + '\n', ExecutableFile));
    const EnvSetting wineSetting("WINE", QFile::encodeName(wine));
    keelstart::setStartHelper(QStringLiteral("/opt/keelstart/bin/keelstart-winestart.exe"));

    const QString folder = m_dir->filePath(QStringLiteral("anno"));
    const QByteArray head = program == u"pe32" ? peProgram(0x14c) : program == u"pe64" ? peProgram(0x8664) : MzProgram;
    QVERIFY(writeFile(folder + QStringLiteral("/1503Startup.exe"), head, PlainFile));
    QVERIFY(keelstart::changeDirectory(folder));

    keelstart::GameStart start(keelstart::programPathFor(folder), QStringLiteral("/s"));
    QVERIFY(!start.finished()); // the answer is awaited
    int steps = 0;
    start.wait([&steps] { ++steps; });
    QVERIFY(start.finished());
    if (outcome == u"started") {
        QVERIFY2(!start.failure(), qPrintable(start.failure() ? start.failure()->reason : QString()));
        return;
    }
    QVERIFY(start.failure());
    QCOMPARE(start.failure()->reason, outcome);
    QCOMPARE(start.failure()->advice.contains(QStringLiteral("32-Bit")), advice32);
    QCOMPARE(start.failure()->advice.isEmpty(), !advice32);
}

// The answer counts, not the helper's end nor the pipe's: the game inherits
// handles, so both may come much later.
void TestProcessStart::answerDoesNotWaitForHelperEnd()
{
    const QString wine = m_dir->filePath(QStringLiteral("bin/wine"));
    QVERIFY(writeFile(wine, "#!/bin/sh\necho $$ > \"$KEELSTART_RECORD\"\necho started\nexec sleep 60\n",
                      ExecutableFile));
    const EnvSetting wineSetting("WINE", QFile::encodeName(wine));
    keelstart::setStartHelper(QStringLiteral("/opt/keelstart/bin/keelstart-winestart.exe"));
    const QString folder = m_dir->filePath(QStringLiteral("anno"));
    QVERIFY(writeFile(folder + QStringLiteral("/1503Startup.exe"), MzProgram, PlainFile));

    const std::optional<StartFailure> failure = keelstart::startProgram(keelstart::programPathFor(folder), {});
    QVERIFY(!failure);
    QFile record(m_record);
    QVERIFY(record.open(QIODevice::ReadOnly));
    const pid_t helper = record.readAll().trimmed().toInt();
    QVERIFY(helper > 0);
    QCOMPARE(::kill(helper, 0), 0); // still there
    ::kill(helper, SIGKILL);
}

QTEST_GUILESS_MAIN(TestProcessStart)
#include "tst_processstart.moc"
