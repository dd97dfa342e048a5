// Starts under real Wine: the start helper of the game's architecture, run in
// the tests' prefixes (made once by the CTest fixture "wineprefix": 64-bit,
// 32-bit where this Wine can make one, and a 64-bit one without its 32-bit
// half), starts a Windows stand-in for the game, built for i686 as the game is
// and for x86_64, that records its command line, its current folder, its own
// short path and its prefix. The command line must be the one the launcher
// builds on Windows: the short path, then one blank and the argument only
// when there is one, nothing quoted. Where Wine cannot run 32-bit programs,
// a 32-bit start fails before the game runs and names the cause; that is
// tested on every machine by hiding Wine's 32-bit half in a mount namespace.

#include "platform/wine/gamefolder.h"
#include "platform/wine/gamestart.h"
#include "platform/wine/pathmapping.h"
#include "platform/wine/starthelpers.h"
#include "platform/wine/winesupport.h"

#include "support/envsetting.h"
#include "support/gamestandin.h"
#include "support/testwine.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <optional>

using namespace keelstart;
using namespace keelstart::test;

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

const QString kExec = QStringLiteral("Exec format error");
const QString kInstallWine32 = QStringLiteral("sudo apt install wine32:i386");

// The stand-in game of an architecture ("i686" or "x86_64").
QString standIn(const QString &game)
{
    return TestWineDir + (game == u"i686" ? QStringLiteral("/wingame32.exe") : QStringLiteral("/wingame64.exe"));
}

// Runs the start probe with `args` in a mount namespace of its own in which
// `script` (sh, before the probe) has hidden part of the system. Its output.
QString probeHidden(const QString &script, const QStringList &args)
{
    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(QStringLiteral("unshare"),
                QStringList{QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                            QStringLiteral("sh"), QStringLiteral("-c"), script + QStringLiteral("\nexec \"$@\""),
                            QStringLiteral("sh"), QStringLiteral(KEELSTART_STARTPROBE)}
                    + args);
    if (!probe.waitForFinished(120000)) {
        probe.kill();
        probe.waitForFinished();
        return QStringLiteral("probe did not end");
    }
    return QString::fromUtf8(probe.readAllStandardOutput());
}

// Hides Wine's 32-bit half as a system without wine32 lacks it: Debian's
// 32-bit loader and the folder of Wine's i386 libraries.
const QString kHide32BitWine = QStringLiteral(
    "set -e\n"
    "if [ -e /usr/lib/wine/wine ]; then mount --bind /dev/null /usr/lib/wine/wine; fi\n"
    "if [ -d /usr/lib/i386-linux-gnu/wine ]; then mount -t tmpfs none /usr/lib/i386-linux-gnu/wine; fi");

} // namespace

class TestWineStart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startsGame_data();
    void startsGame();
    void startFails_data();
    void startFails();
    void cancelEndsHangingWine();
    void without32BitWine_data();
    void without32BitWine();
    void openGLWarning();
    void unwritableFolder_data();
    void unwritableFolder();

private:
    QString gameFolder(const QString &where, const QString &name, QString &windowsFolder);
    // Skips a row that runs a 32-bit program, where this Wine cannot.
    bool skip32Bit();

    QString m_prefix;
    QString m_second;
    QString m_prefix32; // empty where this Wine makes no 32-bit prefix
    QString m_no32Reason;
    QString m_nowow;
    std::unique_ptr<QTemporaryDir> m_tmp;   // the record and Unix folders
    std::unique_ptr<QTemporaryDir> m_drive; // a folder on drive C: of a prefix
    QString m_oldCwd;
};

void TestWineStart::initTestCase()
{
    m_prefix = TestWinePrefix;
    m_second = TestWineDir + QStringLiteral("/second");
    QVERIFY2(QFile::exists(m_prefix + QStringLiteral("/system.reg")), "the wineprefix fixture made no prefix");
    QVERIFY(QFile::exists(m_second + QStringLiteral("/system.reg")));
    m_nowow = TestWineDir + QStringLiteral("/nowow");
    QVERIFY(QFile::exists(m_nowow + QStringLiteral("/system.reg")));
    if (const std::optional<QString> why = no32BitWine()) {
        QVERIFY2(QFile::exists(TestWineDir + QStringLiteral("/prefix32.none")), qPrintable(*why));
        m_no32Reason = *why;
    } else {
        m_prefix32 = TestWineDir + QStringLiteral("/prefix32");
    }
    QVERIFY(QFile::exists(QStringLiteral(KEELSTART_WINESTART32)));
    QVERIFY(QFile::exists(QStringLiteral(KEELSTART_WINESTART64)));
    // Wine's own home and prefix stay in the build tree.
    useTestWine();
    m_oldCwd = QDir::currentPath();
}

void TestWineStart::init()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
    qputenv("KEELSTART_WINRECORD", onDriveZ(m_tmp->filePath(QStringLiteral("record"))).toUtf8());
}

void TestWineStart::cleanup()
{
    QDir::setCurrent(m_oldCwd);
    m_drive.reset();
    m_tmp.reset();
}

bool TestWineStart::skip32Bit()
{
    return m_prefix32.isEmpty();
}

// A new folder `name` for the game: "windows" on drive C: of $WINEPREFIX,
// named as a Windows folder; "unix" outside any prefix; "second", "prefix32"
// and "nowow" inside that prefix's drive_c, named by its Unix path. Three are links to a
// folder outside any prefix: "link" and "link-other" in the first prefix's
// drive_c, named by the link's Unix path, and "windows-link" on its drive C:,
// named as a Windows folder. `windowsFolder` is the folder as the game sees
// it.
QString TestWineStart::gameFolder(const QString &where, const QString &name, QString &windowsFolder)
{
    if (where == u"unix") {
        const QString folder = m_tmp->filePath(name);
        QDir().mkpath(folder);
        windowsFolder = onDriveZ(folder);
        return folder;
    }
    if (where.contains(u"link")) {
        const QString target = m_tmp->filePath(QStringLiteral("target"));
        QDir().mkpath(target);
        m_drive = std::make_unique<QTemporaryDir>(m_prefix + QStringLiteral("/drive_c/kst-XXXXXX"));
        const QString link = m_drive->filePath(name);
        QFile::link(target, link);
        windowsFolder = QStringLiteral("C:\\") + QDir(m_drive->path()).dirName() + u'\\' + name;
        return where == u"windows-link" ? windowsFolder : link;
    }
    const QString prefix = where == u"second" ? m_second
                           : where == u"prefix32" ? m_prefix32
                           : where == u"nowow"    ? m_nowow
                                                  : m_prefix;
    m_drive = std::make_unique<QTemporaryDir>(prefix + QStringLiteral("/drive_c/kst-XXXXXX"));
    const QString unixFolder = m_drive->filePath(name);
    QDir().mkpath(unixFolder);
    windowsFolder = QStringLiteral("C:\\") + QDir(m_drive->path()).dirName() + u'\\' + name;
    return where == u"windows" ? windowsFolder : unixFolder;
}

void TestWineStart::startsGame_data()
{
    QTest::addColumn<QString>("game"); // the stand-in's architecture
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("name");
    QTest::addColumn<std::optional<QString>>("argument");
    QTest::addColumn<QByteArray>("lcAll");

    const QByteArray utf8 = "C.UTF-8";
    // The game's own kind: a 32-bit program, in a 64-bit and a 32-bit
    // prefix, in every mode.
    const std::optional<QString> none;
    const std::optional<QString> server(QStringLiteral("/s"));
    const std::optional<QString> client(QStringLiteral("/c\"192.168.0.10\""));
    for (const QString where : {QStringLiteral("windows"), QStringLiteral("prefix32")}) {
        const QString in = where == u"windows" ? QStringLiteral("64-bit prefix") : QStringLiteral("32-bit prefix");
        QTest::addRow("i686 game, %s, singleplayer", qPrintable(in)) << "i686" << where << "ANNO 1503" << none << utf8;
        QTest::addRow("i686 game, %s, server", qPrintable(in)) << "i686" << where << "ANNO 1503" << server << utf8;
        QTest::addRow("i686 game, %s, client", qPrintable(in)) << "i686" << where << "ANNO 1503" << client << utf8;
    }
    QTest::newRow("i686 game, 32-bit prefix, folder with \u00dc under LC_ALL=C")
        << "i686" << "prefix32" << QStringLiteral("Anno \u00dcbersee") << std::optional<QString>("/c\"M\u00fcller 10.0.0.7\"")
        << QByteArray("C");
    QTest::newRow("i686 game, unix folder outside any prefix")
        << "i686" << "unix" << "Anno 1503 (Gold)" << server << utf8;
    QTest::newRow("i686 game, linked folder in drive_c")
        << "i686" << "link" << "Anno Link" << client << utf8;
    QTest::newRow("singleplayer") << "x86_64" << "windows" << "ANNO 1503" << std::optional<QString>() << utf8;
    QTest::newRow("server") << "x86_64" << "windows" << "ANNO 1503" << std::optional<QString>("/s") << utf8;
    QTest::newRow("client, plain address")
        << "x86_64" << "windows" << "ANNO 1503" << std::optional<QString>("/c\"192.168.0.10\"") << utf8;
    QTest::newRow("client, blanks and brackets")
        << "x86_64" << "windows" << "ANNO 1503" << std::optional<QString>("/c\"Server 10.0.0.7 (LAN)\"") << utf8;
    QTest::newRow("no role: the empty argument")
        << "x86_64" << "windows" << "ANNO 1503" << std::optional<QString>(QString()) << utf8;
    QTest::newRow("folder with \u00dc under LC_ALL=C")
        << "x86_64" << "windows" << QStringLiteral("Anno \u00dcbersee") << std::optional<QString>("/c\"M\u00fcller 10.0.0.7\"")
        << QByteArray("C");
    QTest::newRow("unix folder outside any prefix")
        << "x86_64" << "unix" << "Anno 1503 (Gold)" << std::optional<QString>("/s") << utf8;
    QTest::newRow("unix folder with \u00dc under LC_ALL=C")
        << "x86_64" << "unix" << QStringLiteral("\u00dcbersee") << std::optional<QString>() << QByteArray("C");
    QTest::newRow("folder inside a second prefix")
        << "x86_64" << "second" << "ANNO 1503" << std::optional<QString>("/c\"10.0.0.7\"") << utf8;
    // A linked folder is named through the prefix's own drive, so that it
    // has a short form, and runs in the prefix it was named in.
    QTest::newRow("linked folder in drive_c, its prefix named")
        << "x86_64" << "link" << "Anno Link" << std::optional<QString>("/s") << utf8;
    QTest::newRow("linked folder in drive_c, another prefix named")
        << "x86_64" << "link-other" << "Anno Link" << std::optional<QString>("/s") << utf8;
    QTest::newRow("C: folder linked to a folder outside the prefix")
        << "x86_64" << "windows-link" << "Link" << std::optional<QString>() << utf8;
    // Beyond what an environment variable carries through Wine.
    QTest::newRow("client address of 8,188 characters")
        << "x86_64" << "windows" << "ANNO 1503" << std::optional<QString>("/c\"" + QString(8188, u'7') + u'"') << utf8;
    QTest::newRow("client address of 30,000 characters")
        << "x86_64" << "windows" << "ANNO 1503"
        << std::optional<QString>("/c\"10.0.0.7 " + QString(29991, u'x') + u'"') << utf8;
}

void TestWineStart::startsGame()
{
    QFETCH(QString, game);
    QFETCH(QString, where);
    QFETCH(QString, name);
    QFETCH(std::optional<QString>, argument);
    QFETCH(QByteArray, lcAll);

    if ((game == u"i686" || where == u"prefix32") && skip32Bit())
        QSKIP(qPrintable(m_no32Reason));
    QString windowsFolder;
    const QString folder = gameFolder(where, name, windowsFolder);
    QVERIFY(QFile::copy(standIn(game), hostPath(folder) + QStringLiteral("/1503Startup.exe")));

    std::unique_ptr<GameStart> started;
    {
        // The start takes its environment as it begins.
        const EnvSetting locale("LC_ALL", lcAll);
        const EnvSetting prefix("WINEPREFIX", QFile::encodeName(where == u"link-other" ? m_second : m_prefix));
        QVERIFY(keelstart::changeDirectory(folder));
        started = std::make_unique<GameStart>(programPathFor(folder), argument);
    }
    GameStart &start = *started;
    QVERIFY(!start.finished()); // Wine answers later
    start.wait();
    QVERIFY2(!start.failure(), qPrintable(start.failure() ? start.failure()->reason : QString()));

    const std::optional<WinRecord> record = waitForWinRecord(m_tmp->filePath(QStringLiteral("record")));
    QVERIFY(record);
    // The short form of the game's path: 8.3 names, no blank.
    static const QRegularExpression shortForm(
        QStringLiteral(R"(^[A-Z]:(\\[^\\ .]{1,8}(\.[^\\ .]{1,3})?)+$)"));
    QVERIFY2(shortForm.match(record->ownShortPath).hasMatch(), qPrintable(record->ownShortPath));
    QVERIFY(record->ownShortPath.endsWith(QStringLiteral(".EXE"), Qt::CaseInsensitive));
    // Byte for byte what the launcher builds on Windows.
    const QString expected = record->ownShortPath + (argument ? u' ' + *argument : QString());
    QCOMPARE(record->commandLine.size(), expected.size());
    QCOMPARE(record->commandLine, expected);
    QCOMPARE(record->currentFolder, windowsFolder);
    QCOMPARE(record->prefix, where == u"second" ? m_second : where == u"prefix32" ? m_prefix32 : m_prefix);
    QCOMPARE(record->handOver, QStringLiteral("clean"));
}

void TestWineStart::startFails_data()
{
    QTest::addColumn<QString>("game");    // "broken", "i686", "x86_64"
    QTest::addColumn<QString>("where");   // as gameFolder takes it
    QTest::addColumn<QString>("name");    // the game's folder
    QTest::addColumn<QString>("setting"); // "": as set up; "no helper"; "WINEPREFIX=<value>"; "WINE=<value>"
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("advice"); // a part of the further lines

    const QString anno = QStringLiteral("ANNO 1503");
    const QString server = QStringLiteral("/s");
    // With Wine's 32-bit half, Wine's DOS support would take the file.
    QTest::newRow("broken 1503Startup.exe") << "broken" << "windows" << anno << "" << server << kExec
                                            << QStringLiteral("ist besch\u00e4digt oder kein Windows-Programm dieses Spiels.");
    QTest::newRow("i686 game in a 64-bit prefix made without its 32-bit half")
        << "i686" << "nowow" << anno << "" << server << kExec
        << QStringLiteral("wurde ohne 32-Bit-Unterst\u00fctzung angelegt (sein Ordner windows\\syswow64 ist leer)");
    QTest::newRow("i686 game in such a prefix: how to make it anew")
        << "i686" << "nowow" << anno << "" << server << kExec << QStringLiteral("/nowow wineboot -i)");
    QTest::newRow("x86_64 game in a 32-bit prefix")
        << "x86_64" << "prefix32" << anno << "" << server << kExec
        << QStringLiteral("Das Spiel ist ein 64-Bit-Programm, das Wine-Pr\u00e4fix");
    QTest::newRow("WINE names a missing file")
        << "x86_64" << "windows" << anno << "WINE=/nonexistent/wine" << server
        << QStringLiteral("wine: No such file or directory")
        << QStringLiteral("Die Umgebungsvariable WINE nennt \u201e/nonexistent/wine\u201c, das es nicht gibt.");
    QTest::newRow("WINE names a folder")
        << "x86_64" << "windows" << anno << "WINE=/usr/bin" << server << kExec
        << QStringLiteral("Die Umgebungsvariable WINE nennt den Ordner \u201e/usr/bin\u201c statt des Programms Wine.");
    QTest::newRow("start helper missing")
        << "x86_64" << "windows" << anno << "no helper" << server << QStringLiteral("No such file or directory")
        << QStringLiteral("fehlt. Bitte Keelstart neu installieren.");
    QTest::newRow("relative WINEPREFIX")
        << "x86_64" << "unix" << anno << "WINEPREFIX=tests/wine/prefix" << server << kExec
        << QStringLiteral("WINEPREFIX muss ein absoluter Pfad sein");
    QTest::newRow("Wine ends without an answer: its last line")
        << "x86_64" << "unix" << anno << "WINEPREFIX=@/no-prefix" << server << kExec
        << QStringLiteral("Wine hat sich beendet, ohne das Spiel zu starten (Exit-Code 1).\nMeldung von "
                          "Wine: wine: cannot use directory @/no-prefix : Not a directory");
    QTest::newRow("folder name ending in a blank")
        << "x86_64" << "unix" << "Anno " << "" << server << kExec
        << QStringLiteral("Wine kann den Ordnernamen \u201eAnno \u201c nicht verwenden");
    // Windows takes 32,767 characters with the terminating zero; Wine would
    // cut the line without a word.
    QTest::newRow("command line longer than Windows takes")
        << "x86_64" << "windows" << anno << "" << "/c\"" + QString(32767, u'1') + u'"' << kExec
        << QStringLiteral("Die Befehlszeile ist l\u00e4nger als die 32.767 Zeichen");
}

void TestWineStart::startFails()
{
    QFETCH(QString, game);
    QFETCH(QString, where);
    QFETCH(QString, name);
    QFETCH(QString, setting);
    QFETCH(QString, argument);
    QFETCH(QString, reason);
    QFETCH(QString, advice);

    if (where == u"prefix32" && skip32Bit())
        QSKIP(qPrintable(m_no32Reason));
    QString windowsFolder;
    const QString folder = gameFolder(where, name, windowsFolder);
    const QString program = hostPath(folder) + QStringLiteral("/1503Startup.exe");
    if (game == u"broken")
        QVERIFY(writeFile(program, QByteArray("MZ\x90\0\3\0\0\0\4\0not a program", 23), PlainFile));
    else
        QVERIFY(QFile::copy(standIn(game), program));
    // An empty record, which the game would replace, and a plain file where
    // a prefix should be, for Wine to refuse.
    QVERIFY(writeFile(m_tmp->filePath(QStringLiteral("record")), QByteArray(), PlainFile));
    QVERIFY(writeFile(m_tmp->filePath(QStringLiteral("no-prefix")), QByteArray(), PlainFile));
    setting.replace(u'@', m_tmp->path());
    advice.replace(u'@', m_tmp->path());
    std::optional<StartFailure> failure;
    {
        // As set up again after the start, however the row goes on.
        const StartHelpers helpersBefore = StartHelpers::current();
        const auto restoreHelpers = qScopeGuard([&] { helpersBefore.apply(); });
        const EnvSetting wine("WINE", setting.startsWith(u"WINE=")
                                          ? std::optional<QByteArray>(QFile::encodeName(setting.mid(5)))
                                          : std::nullopt);
        const EnvSetting prefix("WINEPREFIX", QFile::encodeName(setting.startsWith(u"WINEPREFIX=") ? setting.mid(11)
                                                                                                  : m_prefix));
        if (setting == u"no helper")
            StartHelpers::both(m_tmp->filePath(QStringLiteral("lib/keelstart-winestart64.exe"))).apply();
        QVERIFY(keelstart::changeDirectory(folder));
        failure = startProgram(programPathFor(folder), argument);
    }

    QVERIFY(failure);
    QCOMPARE(failure->reason, reason);
    if (advice.isEmpty())
        QCOMPARE(failure->advice, QString());
    else
        QVERIFY2(failure->advice.contains(advice), qPrintable(failure->advice));
    // The game never ran: it would have replaced the empty record.
    QTest::qWait(500);
    QCOMPARE(QFileInfo(m_tmp->filePath(QStringLiteral("record"))).size(), 0);
}

// A Wine that never answers: cancelling ends what this start began under
// Wine, while the prefix's Wine server and another program in the prefix go
// on.
void TestWineStart::cancelEndsHangingWine()
{
    // Another program in the prefix keeps its Wine server up.
    const QString hanger = TestWineDir + QStringLiteral("/wingame64.exe");
    QProcess other;
    QProcessEnvironment otherEnv = QProcessEnvironment::systemEnvironment();
    otherEnv.insert(QStringLiteral("KEELSTART_WINHANG"), QStringLiteral("1"));
    otherEnv.insert(QStringLiteral("KEELSTART_WINRECORD"), onDriveZ(m_tmp->filePath(QStringLiteral("other"))));
    other.setProcessEnvironment(otherEnv);
    other.setProcessChannelMode(QProcess::ForwardedChannels);
    other.start(QStringLiteral("wine"), {hanger});
    QVERIFY(other.waitForStarted());
    const auto endOther = qScopeGuard([&] {
        other.kill();
        other.waitForFinished();
    });
    QVERIFY(waitForWinRecord(m_tmp->filePath(QStringLiteral("other"))));

    // This prefix's server: its folder is named after the prefix's device and
    // inode.
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(m_prefix).constData(), &st), 0);
    const QString serverFolder =
        QStringLiteral("/server-%1-%2").arg(quint64(st.st_dev), 0, 16).arg(quint64(st.st_ino), 0, 16);
    qint64 server = 0;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString comm = QString::fromLatin1(readAll(QStringLiteral("/proc/") + entry + QStringLiteral("/comm")));
        if (comm.startsWith(u"wineserver")
            && QFileInfo(QStringLiteral("/proc/") + entry + QStringLiteral("/cwd")).symLinkTarget().endsWith(serverFolder))
            server = entry.toLongLong();
    }
    QVERIFY2(server > 0, "no Wine server for the prefix");

    // Wine, in place of the helper, runs a program that never answers.
    const QString wine = m_tmp->filePath(QStringLiteral("bin/wine"));
    QVERIFY(writeFile(wine,
                      "#!/bin/sh\necho $$ > \"$KEELSTART_PID\"\nexport KEELSTART_WINHANG=1\nexec wine \""
                          + QFile::encodeName(hanger) + "\"\n",
                      ExecutableFile));
    const QString pidFile = m_tmp->filePath(QStringLiteral("pid"));
    std::unique_ptr<GameStart> started;
    {
        const EnvSetting pidSetting("KEELSTART_PID", QFile::encodeName(pidFile));
        const EnvSetting wineSetting("WINE", QFile::encodeName(wine));
        QString windowsFolder;
        const QString folder = gameFolder(QStringLiteral("windows"), QStringLiteral("ANNO 1503"), windowsFolder);
        QVERIFY(QFile::copy(hanger, hostPath(folder) + QStringLiteral("/1503Startup.exe")));
        QVERIFY(keelstart::changeDirectory(folder));
        started = std::make_unique<GameStart>(programPathFor(folder), QStringLiteral("/s"));
    }
    GameStart &start = *started;

    qint64 leader = 0;
    QList<qint64> members;
    QDeadlineTimer deadline(60000);
    start.wait([&] {
        // Cancelled once the program runs under Wine.
        if (QFile::exists(m_tmp->filePath(QStringLiteral("record"))) || deadline.hasExpired()) {
            leader = readAll(pidFile).trimmed().toLongLong();
            members = sessionMembers(leader);
            start.cancel();
        }
    });
    QVERIFY(start.cancelled());
    QVERIFY(!start.failure());
    QVERIFY2(!members.isEmpty(), "Wine did not run the program");
    QVERIFY(members.contains(leader));
    QCOMPARE(sessionMembers(leader), QList<qint64>());
    for (const qint64 pid : std::as_const(members))
        QVERIFY(!running(pid));
    QVERIFY(running(server));
    QCOMPARE(other.state(), QProcess::Running);
}

// Wine without its 32-bit half, as Debian's wine64 alone is: the 32-bit game
// never runs, and the player learns what to install. The half is hidden in a
// mount namespace of the start's own, so that this holds on machines with and
// without wine32; where the machine has none, nothing needs hiding.
void TestWineStart::without32BitWine_data()
{
    QTest::addColumn<QString>("argument"); // empty: none
    QTest::newRow("singleplayer") << QString();
    QTest::newRow("client") << QStringLiteral("/c\"192.168.0.10\"");
}

void TestWineStart::without32BitWine()
{
    QFETCH(QString, argument);
    if (::geteuid() != 0)
        QSKIP("a mount namespace that hides Wine's 32-bit half needs root");
    QString windowsFolder;
    const QString folder = gameFolder(QStringLiteral("windows"), QStringLiteral("ANNO 1503"), windowsFolder);
    QVERIFY(QFile::copy(standIn(QStringLiteral("i686")), hostPath(folder) + QStringLiteral("/1503Startup.exe")));
    QVERIFY(writeFile(m_tmp->filePath(QStringLiteral("record")), QByteArray(), PlainFile));
    QVERIFY(keelstart::changeDirectory(folder));
    // Wine's own words this time, as a player's Wine says them.
    const QByteArray debug = qgetenv("WINEDEBUG");
    qunsetenv("WINEDEBUG");
    QStringList args{QStringLiteral("start"), QStringLiteral(KEELSTART_WINESTART32),
                     QStringLiteral(KEELSTART_WINESTART64), programPathFor(folder)};
    if (!argument.isEmpty())
        args << argument;
    const QString output = probeHidden(kHide32BitWine, args);
    qputenv("WINEDEBUG", debug);

    const QStringList lines = output.split(u'\n');
    QCOMPARE(lines.value(0), QStringLiteral("failed"));
    QCOMPARE(lines.value(1), kExec);
    QVERIFY2(output.contains(QStringLiteral("Diesem Wine fehlt die 32-Bit-Unterst\u00fctzung")), qPrintable(output));
    QVERIFY2(output.contains(kInstallWine32), qPrintable(output));
    // Where the prefix has its 32-bit half, the helper itself failed, and
    // Wine's line says why; a prefix without it was refused before.
    if (prefixHas32BitPart(m_prefix))
        QVERIFY2(output.contains(QStringLiteral("Meldung von Wine: ")), qPrintable(output));
    QVERIFY2(!output.contains(u":fixme:"), qPrintable(output));
    QTest::qWait(500);
    QCOMPARE(QFileInfo(m_tmp->filePath(QStringLiteral("record"))).size(), 0);
}

// A 32-bit game that Wine's 32-bit loader will run, on a system whose dynamic
// linker knows no 32-bit libGL: said before the start. The system's cache is
// replaced, in a mount namespace, by one the system's ldconfig makes of the
// machine's own trusted folders, which hold no i386 library.
void TestWineStart::openGLWarning()
{
    QString windowsFolder;
    const QString folder = gameFolder(QStringLiteral("windows"), QStringLiteral("ANNO 1503"), windowsFolder);
    QVERIFY(QFile::copy(standIn(QStringLiteral("i686")), hostPath(folder) + QStringLiteral("/1503Startup.exe")));
    const QString program = programPathFor(folder);
    QCOMPARE(startWarning(program).has_value(), !has32BitOpenGL() && has32BitWineLoader(QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("wine")))));
    const QString x86_64 = m_tmp->filePath(QStringLiteral("x86_64/1503Startup.exe"));
    QVERIFY(writeFile(x86_64, readAll(standIn(QStringLiteral("x86_64"))), PlainFile));
    QVERIFY(!startWarning(x86_64)); // a 64-bit game needs no 32-bit library

    if (::geteuid() != 0)
        QSKIP("a mount namespace with another ld.so.cache needs root");
    const QString cache = m_tmp->filePath(QStringLiteral("ld.so.cache"));
    QVERIFY(writeFile(m_tmp->filePath(QStringLiteral("ld.so.conf")), QByteArray(), PlainFile));
    QProcess ldconfig;
    ldconfig.start(QStringLiteral("/sbin/ldconfig"), {QStringLiteral("-X"), QStringLiteral("-C"), cache,
                                                      QStringLiteral("-f"), m_tmp->filePath(QStringLiteral("ld.so.conf"))});
    QVERIFY(ldconfig.waitForFinished(30000));
    QCOMPARE(ldconfig.exitCode(), 0);
    const QString output = probeHidden(QStringLiteral("mount --bind '") + cache + QStringLiteral("' /etc/ld.so.cache"),
                                       {QStringLiteral("warning"), program});
    if (!has32BitWineLoader(QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("wine"))))) {
        QCOMPARE(output, QString()); // the start fails anyway, and says why
        return;
    }
    QVERIFY2(output.contains(QStringLiteral("Dem System fehlt der 32-Bit-OpenGL-Treiber")), qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral("sudo apt install libgl1:i386 libgl1-mesa-dri:i386")), qPrintable(output));
}

void TestWineStart::unwritableFolder_data()
{
    QTest::addColumn<QString>("readOnly"); // below the game's folder; "-": nothing
    QTest::addColumn<QString>("named");    // the folder the warning names; null: none
    QTest::addColumn<QString>("beside");   // other spellings of SaveGame beside it, ","-separated
    QTest::newRow("all writable") << "-" << QString() << "";
    QTest::newRow("the game's folder read-only") << "" << "" << "";
    QTest::newRow("its SaveGame folder read-only") << "SaveGame" << "SaveGame" << "";
    // Wine opens the folder named exactly so; another spelling beside it is
    // not where the saves go.
    // Several, so that whatever order the file system lists them in, one
    // likely comes before SaveGame.
    QTest::newRow("SaveGame read-only, other spellings beside it")
        << "SaveGame" << "SaveGame" << "savegame,SAVEGAME,Savegame,saveGame,SaveGAME";
    QTest::newRow("savegame read-only, SaveGame beside it") << "savegame" << QString() << "savegame";
}

// A game folder the player cannot write (here a read-only bind mount, which
// holds for root as well) is named before the start; the start goes on once
// the player has read it.
void TestWineStart::unwritableFolder()
{
    QFETCH(QString, readOnly);
    QFETCH(QString, named);
    QFETCH(QString, beside);
    const QString folder = m_tmp->filePath(QStringLiteral("Anno 1503"));
    // The other spellings first, for a listing in the order of making.
    for (const QString &spelling : beside.split(u',', Qt::SkipEmptyParts))
        QVERIFY(QDir().mkpath(folder + u'/' + spelling));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/SaveGame/Spieler")));
    QString output;
    if (readOnly == u"-") {
        output = unwritableGameFolder(folder).value_or(QString());
    } else {
        if (::geteuid() != 0)
            QSKIP("a read-only bind mount needs root");
        const QString target = readOnly.isEmpty() ? folder : folder + u'/' + readOnly;
        output = probeHidden(QStringLiteral("set -e\nmount --bind '%1' '%1'\nmount -o remount,bind,ro '%1'").arg(target),
                             {QStringLiteral("unwritable"), folder});
    }
    if (named.isNull()) {
        QCOMPARE(output, QString());
        return;
    }
    const QString path = named.isEmpty() ? folder : folder + u'/' + named;
    QVERIFY2(output.startsWith(QStringLiteral("In den Ordner \u201e") + path + QStringLiteral("\u201c darf Anno 1503 nicht schreiben.")),
             qPrintable(output));
    QVERIFY(output.contains(QStringLiteral("Trotzdem starten?")));
}

QTEST_GUILESS_MAIN(TestWineStart)
#include "tst_winestart.moc"
