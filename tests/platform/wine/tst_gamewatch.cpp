// After the hand-over, under real Wine: the start helper watches the game and
// whatever it started to their end, and keelstart-watch, which the launcher
// leaves behind, carries the output on to standard error and the start's log,
// writes how the game ended, and tells the player through a desktop
// notification when the game ended early or crashed. The notification service
// is the test's own, on a D-Bus session bus of its own (dbus-daemon). The
// game is a Windows stand-in that ends as each row asks. Also: the game's own
// switch for network play, which the helper sets for a network game.

#include "platform/wine/gamefolder.h"
#include "platform/wine/gamestart.h"
#include "platform/wine/pathmapping.h"
#include "platform/wine/starthelpers.h"
#include "platform/wine/startlog.h"

#include "support/gamestandin.h"
#include "support/teardown.h"
#include "support/testwine.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using namespace keelstart;
using namespace keelstart::test;

namespace {

// The processes (zombies left out) whose command line names `text` or whose
// current folder lies in `folder`.
QList<qint64> processesOf(const QString &text, const QString &folder)
{
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok || pid == ::getpid() || !running(pid))
            continue;
        const QString base = QStringLiteral("/proc/") + entry;
        const QString command = QString::fromUtf8(readAll(base + QStringLiteral("/cmdline")).replace('\0', ' '));
        const QString cwd = QFileInfo(base + QStringLiteral("/cwd")).symLinkTarget();
        if (command.contains(text) || (!folder.isEmpty() && cwd.startsWith(folder)))
            found.append(pid);
    }
    return found;
}

} // namespace

// The desktop's notification service (org.freedesktop.Notifications), as far
// as Keelstart uses it; it keeps every Notify call.
class NotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Call
    {
        QString app;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };
    QList<Call> calls;

public slots:
    uint Notify(const QString &app, uint, const QString &icon, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int)
    {
        calls.append({app, icon, summary, body, actions, hints});
        return uint(calls.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body"), QStringLiteral("actions")}; }
    void CloseNotification(uint id) { emit NotificationClosed(id, 3); }
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion)
    {
        vendor = QStringLiteral("Keelstart tests");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("stand-in");
    }

signals:
    void ActionInvoked(uint id, const QString &key);
    void NotificationClosed(uint id, uint reason);
};

class TestGameWatch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void watchToTheEnd_data();
    void watchToTheEnd();
    void killingTheWatchLeavesTheGame();
    void noNotificationService();
    void networkPlay_data();
    void networkPlay();

private:
    // Starts the stand-in game (i686 where Wine runs it, else x86_64) in a
    // new folder on C: of the tests' prefix with `env` set, as the window
    // does: with the start's log and the watch.
    bool startGame(const QStringList &env, const std::optional<QString> &argument = std::nullopt,
                   bool networkGame = false);
    // Waits until nothing of this start runs any more: the watch, the helper,
    // the game.
    bool waitUntilGone(int ms);

    QProcess m_bus;
    std::unique_ptr<QDBusConnection> m_connection;
    NotificationService m_service;
    std::unique_ptr<QTemporaryDir> m_tmp;
    std::unique_ptr<QTemporaryDir> m_game;
    QString m_gameExe;
    QString m_logPath;
    bool m_i686 = false;
    std::unique_ptr<QTemporaryDir> m_networkPrefix; // the network rows' prefix
    QString m_oldCwd;
};

void TestGameWatch::initTestCase()
{
    QVERIFY2(QFile::exists(TestWinePrefix + QStringLiteral("/system.reg")), "the wineprefix fixture made no prefix");
    // The watch does not care which the game is; where this Wine runs no
    // 32-bit program, the 64-bit stand-in lets it be tested all the same.
    const std::optional<QString> no32Bit = no32BitWine();
    if (no32Bit)
        qInfo("the 64-bit stand-in plays the game: %s", qPrintable(*no32Bit));
    m_i686 = !no32Bit;
    m_gameExe = TestWineDir + (m_i686 ? QStringLiteral("/wingame32.exe") : QStringLiteral("/wingame64.exe"));
    useTestWine();
    setWatchProgram(QStringLiteral(KEELSTART_WATCH));
    m_oldCwd = QDir::currentPath();

    // A session bus of the test's own, and the notification service on it.
    m_bus.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    endsWithTest(m_bus);
    m_bus.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QVERIFY2(m_bus.waitForStarted(), "dbus-daemon did not start");
    QVERIFY(m_bus.waitForReadyRead(10000));
    const QString address = QString::fromUtf8(m_bus.readLine()).trimmed();
    QVERIFY(!address.isEmpty());
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    m_connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("tests")));
    QVERIFY(m_connection->isConnected());
    QVERIFY(m_connection->registerObject(QStringLiteral("/org/freedesktop/Notifications"), &m_service,
                                         QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    QVERIFY(m_connection->registerService(QStringLiteral("org.freedesktop.Notifications")));
}

void TestGameWatch::cleanupTestCase()
{
    if (m_networkPrefix) {
        QProcess end;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("WINEPREFIX"), m_networkPrefix->filePath(QStringLiteral("prefix")));
        end.setProcessEnvironment(env);
        end.start(QStandardPaths::findExecutable(QStringLiteral("wineserver"), {QStringLiteral("/usr/lib/wine")}),
                  {QStringLiteral("-k")});
        end.waitForFinished(10000);
    }
    if (m_connection)
        QDBusConnection::disconnectFromBus(QStringLiteral("tests"));
    m_connection.reset();
    m_bus.kill();
    m_bus.waitForFinished();
}

void TestGameWatch::init()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_tmp->filePath(QStringLiteral("state"))));
    qputenv("KEELSTART_WINRECORD", onDriveZ(m_tmp->filePath(QStringLiteral("record"))).toUtf8());
    // xdg-open, as the desktop's: records what it was asked to open, and
    // beside it ($KEELSTART_OPENED.how) its ignored signals (hex, as
    // /proc/PID/status shows them), what its standard input is and whether
    // it has a descriptor 3.
    QVERIFY(writeFile(m_tmp->filePath(QStringLiteral("bin/xdg-open")),
                      "#!/bin/sh\n"
                      "{ sed -n 's/^SigIgn:\\t//p' /proc/$$/status; readlink /proc/$$/fd/0;"
                      " if [ -e /proc/$$/fd/3 ]; then echo fd3; else echo no-fd3; fi; } > \"$KEELSTART_OPENED.how\"\n"
                      "printf '%s\\n' \"$1\" > \"$KEELSTART_OPENED.part\" && mv \"$KEELSTART_OPENED.part\" "
                      "\"$KEELSTART_OPENED\"\n",
                      ExecutableFile));
    qputenv("KEELSTART_OPENED", QFile::encodeName(m_tmp->filePath(QStringLiteral("opened"))));
    // The empty entry first names the current folder, the game's by the
    // start, where startGame() puts an xdg-open that must not be taken.
    qputenv("PATH", ":" + QFile::encodeName(m_tmp->filePath(QStringLiteral("bin"))) + ":/usr/bin:/bin");
    m_service.calls.clear();
}

void TestGameWatch::cleanup()
{
    QDir::setCurrent(m_oldCwd);
    for (const char *name : {"KEELSTART_WINEXIT", "KEELSTART_WINCRASH", "KEELSTART_WINCHILD", "KEELSTART_WINSLEEP"})
        qunsetenv(name);
    // A row that failed may leave the watch waiting for its notice's answer,
    // or the game running: nothing of it outlives the row.
    if (m_game && !waitUntilGone(30000)) {
        for (const qint64 pid : processesOf(m_tmp->path(), m_game->path()))
            ::kill(pid_t(pid), SIGKILL);
        waitUntilGone(10000);
    }
    m_game.reset();
    m_tmp.reset();
}

bool TestGameWatch::startGame(const QStringList &env, const std::optional<QString> &argument, bool networkGame)
{
    for (const QString &entry : env)
        qputenv(QFile::encodeName(entry.section(u'=', 0, 0)), entry.section(u'=', 1).toUtf8());
    m_game = std::make_unique<QTemporaryDir>(TestWinePrefix + QStringLiteral("/drive_c/kst-watch-XXXXXX"));
    const QString folder = QStringLiteral("C:\\") + QDir(m_game->path()).dirName();
    if (!QFile::copy(m_gameExe, m_game->filePath(QStringLiteral("1503Startup.exe"))))
        return false;
    if (!writeFile(m_game->filePath(QStringLiteral("xdg-open")),
                   "#!/bin/sh\necho \"xdg-open of the game's folder\" > \"$KEELSTART_OPENED\"\n", ExecutableFile))
        return false;
    StartLog log = StartLog::begin({QStringLiteral("Gold"), folder, startModeText(0, 0), programPathFor(folder),
                                    QStringLiteral("(keines)")});
    m_logPath = log.path();
    if (!log.valid() || !changeDirectory(folder))
        return false;
    StartOptions options;
    options.log = &log;
    options.networkGame = networkGame;
    GameStart start(programPathFor(folder), argument, options);
    start.wait();
    if (start.failure())
        qWarning("start failed: %s %s", qPrintable(start.failure()->reason), qPrintable(start.failure()->advice));
    return !start.failure();
}

bool TestGameWatch::waitUntilGone(int ms)
{
    if (!m_game)
        return true;
    QDeadlineTimer deadline(ms);
    while (!processesOf(m_tmp->path(), m_game->path()).isEmpty()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(100);
    }
    return true;
}

void TestGameWatch::watchToTheEnd_data()
{
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QString>("end");     // the log's "Spielende" line begins so
    QTest::addColumn<qint64>("atLeastMs"); // the game ran at least this long
    QTest::addColumn<QString>("summary"); // the notice's; empty: none

    QTest::newRow("ends at once with exit code 3")
        << QStringList{"KEELSTART_WINEXIT=3"} << "Spielende: nach 0 s" << qint64(0)
        << "Anno 1503 hat sich nach 0 s beendet.";
    QTest::newRow("crashes: an access violation")
        << QStringList{"KEELSTART_WINCRASH=1"} << "Spielende: nach " << qint64(0) << "abgest\u00fcrzt.";
    // The game has ended when all it started has: the second program runs on.
    QTest::newRow("starts a second program that runs 12 s")
        << QStringList{"KEELSTART_WINCHILD=12"} << "Spielende: nach 1" << qint64(12000) << "";
    QTest::newRow("runs 15 s and ends with 0")
        << QStringList{"KEELSTART_WINSLEEP=15"} << "Spielende: nach 1" << qint64(15000) << "";
}

void TestGameWatch::watchToTheEnd()
{
    QFETCH(QStringList, env);
    QFETCH(QString, end);
    QFETCH(qint64, atLeastMs);
    QFETCH(QString, summary);

    // What the watch passes on to standard error goes to a file meanwhile.
    const QString errors = m_tmp->filePath(QStringLiteral("stderr"));
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(QFile::encodeName(errors).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    QVERIFY(saved >= 0 && file >= 0);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    const auto restore = qScopeGuard([saved] {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    });
    qunsetenv("WINEDEBUG"); // Wine's words, as a player's Wine says them
    const bool started = startGame(env);
    qputenv("WINEDEBUG", "-all");
    QVERIFY(started);
    const std::optional<WinRecord> record = waitForWinRecord(m_tmp->filePath(QStringLiteral("record")));
    QVERIFY(record);

    if (atLeastMs >= 10000) {
        // Halfway: the game's first process may be gone, the watch is not.
        QTest::qWait(5000);
        QVERIFY(!processesOf(m_logPath, QString()).isEmpty());
        QVERIFY(!readAll(m_logPath).contains("Spielende"));
    }
    // The watch ends with the game, or with the notice once it is answered.
    QTRY_VERIFY_WITH_TIMEOUT(readAll(m_logPath).contains("Spielende"), atLeastMs + 30000);
    const QByteArray log = readAll(m_logPath);
    const QStringList lines = QString::fromUtf8(log).split(u'\n');
    // The head, the helper's command line, the outcome and the end.
    QVERIFY(lines.contains(QStringLiteral("Installation: Gold")));
    QVERIFY(lines.contains(QStringLiteral("Modus: Singleplayer")));
    QVERIFY(log.contains("\nWine: /"));
    // The command line exactly as the game got it.
    QVERIFY2(lines.contains(QStringLiteral("Befehlszeile: ") + record->commandLine), log.constData());
    QVERIFY(lines.contains(QStringLiteral("Ergebnis: gestartet")));
    QString endLine;
    for (const QString &line : lines) {
        if (line.startsWith(QStringLiteral("Spielende: ")))
            endLine = line;
    }
    QVERIFY2(endLine.startsWith(end), qPrintable(endLine));
    // "nach N s (M ms), Exit-Code ..."
    const qint64 ms = endLine.section(u'(', 1).section(u' ', 0, 0).toLongLong();
    QVERIFY2(ms >= atLeastMs, qPrintable(endLine));

    if (summary.isEmpty()) {
        QVERIFY(waitUntilGone(10000));
        QCOMPARE(m_service.calls.size(), 0);
        QVERIFY(!log.contains("\nMeldung: "));
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_service.calls.size(), 1, 10000);
    const NotificationService::Call call = m_service.calls.first();
    QVERIFY2(call.summary.endsWith(summary), qPrintable(call.summary));
    QVERIFY2(call.body.contains(QStringLiteral("Protokoll: ") + m_logPath), qPrintable(call.body));
    QVERIFY(call.actions.contains(QStringLiteral("open-log")));
    QCOMPARE(call.actions.at(call.actions.indexOf(QStringLiteral("open-log")) + 1), QStringLiteral("Protokoll \u00f6ffnen"));
    QVERIFY2(log.contains(("\nMeldung: " + call.summary).toUtf8()), log.constData());
    if (env.first().startsWith(u"KEELSTART_WINEXIT"))
        QVERIFY2(call.body.contains(QStringLiteral("Exit-Code 0x00000003.")), qPrintable(call.body));
    else
        QVERIFY2(call.body.contains(QStringLiteral("Seitenfehler")) || call.body.contains(QStringLiteral("0xC0000005")),
                 qPrintable(call.body));
    // Wine's words about the crash reached standard error and the log alike.
    if (env.first().startsWith(u"KEELSTART_WINCRASH")) {
        QVERIFY(readAll(errors).contains("page fault"));
        QVERIFY(log.contains("page fault"));
    }

    // The player takes the action: the log opens in the desktop's viewer,
    // and the watch ends.
    QVERIFY(!processesOf(m_logPath, QString()).isEmpty());
    emit m_service.ActionInvoked(1, QStringLiteral("open-log"));
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromUtf8(readAll(m_tmp->filePath(QStringLiteral("opened")))).trimmed(), m_logPath,
                              10000);
    // The viewer starts with the signals at their defaults (the watch
    // ignores SIGPIPE for itself), reads nothing of the game's output and
    // holds no end of the report's pipe.
    const QList<QByteArray> how = readAll(m_tmp->filePath(QStringLiteral("opened.how"))).split('\n');
    QVERIFY2(how.size() >= 3, how.join('|').constData());
    bool ok = false;
    const qulonglong ignored = how.at(0).toULongLong(&ok, 16);
    QVERIFY2(ok, how.at(0).constData());
    for (const int signal : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGALRM, SIGCHLD})
        QVERIFY2(!(ignored & (1ull << (signal - 1))), qPrintable(QStringLiteral("signal %1 ignored").arg(signal)));
    QCOMPARE(how.at(1), QByteArray("/dev/null"));
    QCOMPARE(how.at(2), QByteArray("no-fd3"));
    QVERIFY(waitUntilGone(10000));
}

// The watch holds nothing the game needs: killed, the game runs on and ends
// as it would.
void TestGameWatch::killingTheWatchLeavesTheGame()
{
    QVERIFY(startGame({QStringLiteral("KEELSTART_WINSLEEP=6")}));
    QVERIFY(waitForWinRecord(m_tmp->filePath(QStringLiteral("record"))));
    QList<qint64> watch;
    QTRY_VERIFY(!(watch = processesOf(m_logPath, QString())).isEmpty());
    // It keeps the start's pipes and its log, nothing else of the launcher's.
    for (const qint64 pid : std::as_const(watch)) {
        const QStringList fds = QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System);
        for (const QString &fd : fds) {
            const QString target = QFileInfo(QStringLiteral("/proc/%1/fd/").arg(pid) + fd).symLinkTarget();
            // No socket, so no port: a bus connection comes only with a notice.
            QVERIFY2(!target.startsWith(QStringLiteral("socket:")), qPrintable(fd + QStringLiteral(" -> ") + target));
            QVERIFY2(!target.endsWith(QStringLiteral(".lock")), qPrintable(target));
        }
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    }
    QTest::qWait(1000);
    const QList<qint64> game = processesOf(QStringLiteral("1503Startup"), m_game->path());
    QVERIFY2(!game.isEmpty(), "the game ended with the watch");
    QVERIFY(waitUntilGone(30000));
    QVERIFY(!readAll(m_logPath).contains("Spielende"));
}

// Without a notification service the line in the log is all, and the watch
// ends.
void TestGameWatch::noNotificationService()
{
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(m_tmp->filePath(QStringLiteral("no-bus"))));
    const bool started = startGame({QStringLiteral("KEELSTART_WINEXIT=3")});
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    QVERIFY(started);
    QTRY_VERIFY_WITH_TIMEOUT(readAll(m_logPath).contains("\nMeldung: Anno 1503 hat sich nach"), 30000);
    QVERIFY(waitUntilGone(15000));
    QCOMPARE(m_service.calls.size(), 0);
    // The next window says it.
    const std::optional<QString> notice = lastStartNotice();
    QVERIFY(notice);
    QVERIFY2(notice->startsWith(QStringLiteral("Letzter Start: Anno 1503 hat sich nach")), qPrintable(*notice));
    QVERIFY(notice->endsWith(QStringLiteral("Protokoll: ") + m_logPath));
}

void TestGameWatch::networkPlay_data()
{
    QTest::addColumn<QString>("before");   // the values set before the start, as reg add takes them
    QTest::addColumn<bool>("network");
    QTest::addColumn<QString>("argument"); // "-": none
    QTest::addColumn<QString>("seen");     // what the game read

    QTest::newRow("client: set") << "" << true << "/c\"10.0.0.7\"" << "MULTIPLAYER=1";
    QTest::newRow("server: set") << "" << true << "/s" << "MULTIPLAYER=1";
    QTest::newRow("singleplayer: left alone") << "" << false << "-" << "MULTIPLAYER absent";
    QTest::newRow("0 becomes 1") << "MULTIPLAYER REG_DWORD 0" << true << "/s" << "MULTIPLAYER=1";
    QTest::newRow("1 stays") << "MULTIPLAYER REG_DWORD 1" << true << "/s" << "MULTIPLAYER=1";
    QTest::newRow("singleplayer keeps a 0") << "MULTIPLAYER REG_DWORD 0" << false << "-" << "MULTIPLAYER=0";
}

// The game's own switch for network play, written through Wine's registry in
// a prefix of the test's own (a copy of the tests' prefix), as the game reads
// it; another value of the key stays as it is.
void TestGameWatch::networkPlay()
{
    QFETCH(QString, before);
    QFETCH(bool, network);
    QFETCH(QString, argument);
    QFETCH(QString, seen);

    // One copy for all rows, each of which sets the key as it needs. Other
    // tests make and remove folders on its drive C: meanwhile, which cp may
    // find gone: what matters is that the registry and Windows are there.
    if (!m_networkPrefix) {
        m_networkPrefix = std::make_unique<QTemporaryDir>();
        QProcess copy;
        copy.start(QStringLiteral("cp"), {QStringLiteral("-a"), TestWinePrefix,
                                          m_networkPrefix->filePath(QStringLiteral("prefix"))});
        QVERIFY(copy.waitForFinished(120000));
    }
    const QString prefix = m_networkPrefix->filePath(QStringLiteral("prefix"));
    for (const char *needed : {"/system.reg", "/user.reg", "/drive_c/windows/system32/kernel32.dll"})
        QVERIFY2(QFile::exists(prefix + QLatin1String(needed)), needed);
    qputenv("WINEPREFIX", QFile::encodeName(prefix));
    const auto restore = qScopeGuard([] {
        qputenv("WINEPREFIX", QFile::encodeName(TestWinePrefix));
    });
    const auto wineReg = [](const QStringList &args) {
        QProcess reg;
        reg.setProcessChannelMode(QProcess::MergedChannels);
        reg.start(QStringLiteral("wine"), QStringList{QStringLiteral("reg")} + args);
        reg.waitForFinished(60000);
        return QString::fromUtf8(reg.readAll());
    };
    const QString key = QStringLiteral("HKCU\\Software\\Max-Design\\Anno1503");
    // Other tests' network starts in the tests' prefix have set it there.
    wineReg({QStringLiteral("delete"), key, QStringLiteral("/v"), QStringLiteral("MULTIPLAYER"), QStringLiteral("/f")});
    wineReg({QStringLiteral("add"), key, QStringLiteral("/v"), QStringLiteral("Sprache"), QStringLiteral("/t"),
             QStringLiteral("REG_SZ"), QStringLiteral("/d"), QStringLiteral("Deutsch"), QStringLiteral("/f")});
    if (!before.isEmpty()) {
        const QStringList value = before.split(u' ');
        wineReg({QStringLiteral("add"), key, QStringLiteral("/v"), value.at(0), QStringLiteral("/t"), value.at(1),
                 QStringLiteral("/d"), value.at(2), QStringLiteral("/f")});
    }

    // The game lies in this prefix now.
    m_game = std::make_unique<QTemporaryDir>(prefix + QStringLiteral("/drive_c/kst-watch-XXXXXX"));
    const QString folder = QStringLiteral("C:\\") + QDir(m_game->path()).dirName();
    QVERIFY(QFile::copy(m_gameExe, m_game->filePath(QStringLiteral("1503Startup.exe"))));
    QVERIFY(changeDirectory(folder));
    StartOptions options;
    options.networkGame = network;
    std::optional<QString> arg;
    if (argument != u"-")
        arg = argument;
    QVERIFY(!startProgram(programPathFor(folder), arg, options));
    const std::optional<WinRecord> record = waitForWinRecord(m_tmp->filePath(QStringLiteral("record")));
    QVERIFY(record);
    QCOMPARE(record->multiplayer, seen);
    const QString query = wineReg({QStringLiteral("query"), key});
    QVERIFY2(query.contains(QStringLiteral("Deutsch")), qPrintable(query));
    QVERIFY(waitUntilGone(15000));
}

QTEST_GUILESS_MAIN(TestGameWatch)
#include "tst_gamewatch.moc"
