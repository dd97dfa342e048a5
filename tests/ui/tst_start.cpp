// The Start action: its enable rule, starts that end the launcher (run as the
// real executable, a child of this test, on an X server of the test's own)
// and starts that fail, which leave the launcher open.
//
// A script named 1503Startup.exe stands in for the game (and, for Windows
// programs, for Wine): it records its arguments and working directory.

// The shared fixture needs these before it.
#include "ui/actionlist.h"
#include <QAbstractButton>

#include "uitest.h"

#include "support/gamestandin.h"
#include "support/httpserver.h"
#include "support/xdisplay.h"
#ifdef KEELSTART_TEST_WINE_DIR
#include "support/testwine.h"
#endif

#include "base/error.h"
#include "platform/wine/gamestart.h"
#include "platform/wine/pathmapping.h"
#include "platform/wine/startlog.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/radiogroup.h"
#include "ui/timer.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>
#include <QCursor>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unistd.h>

using namespace keelstart;
// Named one by one, so that helpers added to the shared fixture later cannot
// clash with this file's own.
using keelstart::test::acceptNextBox;
using keelstart::test::canonical;
using keelstart::test::ExecutableFile;
using keelstart::test::Forms;
using keelstart::test::HttpServer;
using keelstart::test::httpResponse;
using keelstart::test::makeWinePrefix;
using keelstart::test::MzProgram;
using keelstart::test::onDriveZ;
using keelstart::test::waitForWinRecord;
using keelstart::test::WinRecord;
using keelstart::test::PlainFile;
using keelstart::test::Record;
using keelstart::test::RecorderScript;
using keelstart::test::running;
using keelstart::test::sessionMembers;
using keelstart::test::Sandbox;
using keelstart::test::StartHelpers;
using keelstart::test::SeenBox;
using keelstart::test::settings;
using keelstart::test::waitForEnd;
using keelstart::test::waitForRecord;
using keelstart::test::writeFile;
using keelstart::test::XDisplay;

namespace {

// A successful start ends the process that made the window. In this process
// that would end the test run with exit code 0, which must not pass for
// success: while an ExitForbidden is in scope, the launcher's ending is only
// noted, and the row fails in cleanup().
bool g_endedUnexpectedly = false;

void noteUnexpectedEnd(int)
{
    g_endedUnexpectedly = true;
}

struct ExitForbidden
{
    ExitForbidden() : m_before(keelstart::SetProcessEnd(noteUnexpectedEnd)) {}
    ~ExitForbidden() { keelstart::SetProcessEnd(m_before); }
    keelstart::ProcessEnd m_before;
};

// A text as a quoted string of a hive file.
QString hiveString(QString text)
{
    text.replace(u'\\', QStringLiteral("\\\\"));
    text.replace(u'"', QStringLiteral("\\\""));
    return u'"' + text + u'"';
}

QString dword(int value)
{
    return QStringLiteral("dword:%1").arg(quint32(value), 8, 16, QLatin1Char('0'));
}

// The settings key with a loopback IpServerUrl (no lookup ever leaves this
// machine), `values`, and one installation "Gold" in `folder`, chosen last.
QString settingsBody(const QString &url, const QString &values, const QString &folder)
{
    return QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n\"IpServerUrl\"=") + hiveString(url)
           + u'\n' + values + QStringLiteral("\"LastInstallation\"=\"Gold\"\n\n"
                                             "[Software\\\\Wendmoor\\\\Keelstart\\\\Installations] 1700000000\n"
                                             "\"Gold\"=")
           + hiveString(folder) + u'\n';
}

// The address may be stored as REG_EXPAND_SZ, which reads as text just the
// same; a write replaces it with REG_SZ, which shows that it was written.
QString modeValues(int gameType, int role, const QString &address, bool expandable = false)
{
    QString values = QStringLiteral("\"GameType\"=") + dword(gameType) + QStringLiteral("\n\"ClientServer\"=")
                     + dword(role) + u'\n';
    values += QStringLiteral("\"ClientServerAddr\"=") + (expandable ? QStringLiteral("str(2):") : QString())
              + hiveString(address) + u'\n';
    return values;
}

const QString CLOSED_PORT_URL = QStringLiteral("http://127.0.0.1:9/whatismyip.php");

// A server's lookup of the Internet address gets this page, which names one
// at once and without a message.
const QString ADDRESS_PATH = QStringLiteral("/whatismyip.php");
const QByteArray ADDRESS_PAGE =
    httpResponse("200 OK", "text/html", "<html><body>Your IP: 84.12.3.4</body></html>");

} // namespace

class TestStart : public QObject
{
    Q_OBJECT

private slots:
    void lastStartLine();
    void initTestCase();
    void cleanup();

    void enableRule_data();
    void enableRule();
    void startEndsLauncher_data();
    void startEndsLauncher();
    void failedStart_data();
    void failedStart();
    void addressWriteFails();
    void settingsKeyGoneMeanwhile();
    void waitForWineKeepsWindowPainted();
    void hangingWineCanBeCancelled_data();
    void hangingWineCanBeCancelled();
    void windowManagerCloseDuringWait_data();
    void windowManagerCloseDuringWait();

    void startupErrorEndsWithFailure();

private:
    void pressReturnUntilEnd(QProcess &launcher, const QString &windowName);

    QString m_oldCwd;
    // Started by the first test that runs the real launcher; the tests of
    // the window inside this process need none.
    XDisplay m_x;
};

void TestStart::initTestCase()
{
    m_oldCwd = QDir::currentPath();
#ifdef KEELSTART_TEST_WINE_DIR
    // The window in this process hands Windows programs to the real helpers.
    keelstart::test::quietTestWine();
#endif
}

void TestStart::cleanup()
{
    // A start changes the current directory; each test begins where the run did.
    QDir::setCurrent(m_oldCwd);
    const bool ended = g_endedUnexpectedly;
    g_endedUnexpectedly = false;
    QVERIFY2(!ended, "the launcher ended: a start succeeded that should have failed");
}

// ---------------------------------------------------------------------------
// The enable rule

void TestStart::enableRule_data()
{
    QTest::addColumn<bool>("selected");
    QTest::addColumn<bool>("webArmed");
    QTest::addColumn<bool>("udpArmed");
    QTest::addColumn<int>("gameType");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected"); // "enabled", "disabled" or "unchanged"

    const QString lan = QStringLiteral("Server 10.0.0.7 (LAN)");
    // Nothing else counts while no installation is chosen or a timer is armed.
    QTest::newRow("no installation") << false << false << false << 0 << 0 << "" << "disabled";
    QTest::newRow("no installation, client with address") << false << false << false << 1 << 0 << "192.168.0.10" << "disabled";
    QTest::newRow("no installation, no game type") << false << false << false << -1 << 0 << "" << "disabled";
    QTest::newRow("web lookup pending, singleplayer") << true << true << false << 0 << 0 << "" << "disabled";
    QTest::newRow("web lookup pending, server") << true << true << false << 1 << 1 << "" << "disabled";
    QTest::newRow("web lookup pending, no role") << true << true << false << 1 << -1 << "" << "disabled";
    QTest::newRow("server test running, client with address") << true << false << true << 1 << 0 << "192.168.0.10" << "disabled";
    QTest::newRow("server test running, no game type") << true << false << true << -1 << 1 << "" << "disabled";
    QTest::newRow("both armed") << true << true << true << 0 << 0 << "" << "disabled";

    QTest::newRow("singleplayer") << true << false << false << 0 << 0 << "" << "enabled";
    QTest::newRow("singleplayer, role and address ignored") << true << false << false << 0 << 1 << "1.2.3" << "enabled";
    QTest::newRow("server, empty address") << true << false << false << 1 << 1 << "" << "enabled";
    QTest::newRow("client 192.168.0.10") << true << false << false << 1 << 0 << "192.168.0.10" << "enabled";
    QTest::newRow("client, address inside text") << true << false << false << 1 << 0 << lan << "enabled";
    QTest::newRow("client 1.2.3.4x") << true << false << false << 1 << 0 << "1.2.3.4x" << "enabled";
    QTest::newRow("client 1.2.3") << true << false << false << 1 << 0 << "1.2.3" << "disabled";
    QTest::newRow("client, empty address") << true << false << false << 1 << 0 << "" << "disabled";

    QTest::newRow("no role, address") << true << false << false << 1 << -1 << "192.168.0.10" << "unchanged";
    QTest::newRow("no role, empty address") << true << false << false << 1 << -1 << "" << "unchanged";
    QTest::newRow("no game type, client, empty address") << true << false << false << -1 << 0 << "" << "unchanged";
    QTest::newRow("no game type, server") << true << false << false << -1 << 1 << lan << "unchanged";
}

void TestStart::enableRule()
{
    QFETCH(bool, selected);
    QFETCH(bool, webArmed);
    QFETCH(bool, udpArmed);
    QFETCH(int, gameType);
    QFETCH(int, role);
    QFETCH(QString, address);
    QFETCH(QString, expected);

    Sandbox sandbox;
    sandbox.writeUserReg(settingsBody(CLOSED_PORT_URL, QString(), QStringLiteral("/nowhere/gold")));
    Forms forms;
    TMainForm &f = *forms.main;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));

    // With both server boxes filled no selection below runs a Refresh, so the
    // timers are armed only where this row says so.
    f.edServerLanAddr->setText(QStringLiteral("10.9.9.9"));
    f.edServerInetAddr->setText(QStringLiteral("84.9.9.9"));
    f.rgGameType->setItemIndex(gameType);
    f.rgClientServer->setItemIndex(role);
    QCOMPARE(f.rgGameType->itemIndex(), gameType);
    QCOMPARE(f.rgClientServer->itemIndex(), role);
    f.edClientServerAddr->setText(address);
    f.cbInstallation->setCurrentIndex(selected ? 0 : -1);
    if (webArmed)
        f.webTimer->start(600000);
    if (udpArmed)
        f.udpTimer->start(600000);
    QCOMPARE(f.webTimer->isActive(), webArmed);
    QCOMPARE(f.udpTimer->isActive(), udpArmed);

    for (const bool before : {false, true}) {
        f.acStart->setEnabled(before);
        f.ActionList1->updateActions();
        const bool after = expected == u"enabled" || (expected == u"unchanged" && before);
        QVERIFY2(f.acStart->enabled() == after, before ? "was enabled" : "was disabled");
        QCOMPARE(f.btLaunch->isEnabled(), after);
    }
    f.webTimer->stop();
    f.udpTimer->stop();
}

// ---------------------------------------------------------------------------
// Starts that end the launcher: the real executable, pressed on a display of
// its own

void TestStart::startEndsLauncher_data()
{
    // "@" stands for the sandbox, "%" for the Wine prefix's dosdevices folder.
    QTest::addColumn<QString>("folder");      // as stored for the installation
    QTest::addColumn<QString>("gameFolder");  // where the program lies on disk
    QTest::addColumn<bool>("windowsProgram"); // an "MZ" file that Wine runs
    QTest::addColumn<int>("gameType");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("expectedArgs");

    const QString anno = QStringLiteral("@/anno");
    const QString windows = QStringLiteral("C:\\GAMES\\anno 1503");
    const QString prefixGame = QStringLiteral("@/wine/drive_c/Games/ANNO 1503");
    QTest::newRow("singleplayer: no argument") << anno << anno << false << 0 << 0 << "10.0.0.1" << QStringList();
    QTest::newRow("no game type: no argument") << anno << anno << false << -1 << 1 << "" << QStringList();
    QTest::newRow("server") << anno << anno << false << 1 << 1 << "" << QStringList{"/s"};
    QTest::newRow("client 192.168.0.10") << anno << anno << false << 1 << 0 << "192.168.0.10"
                                         << QStringList{"/c\"192.168.0.10\""};
    QTest::newRow("client, whole text in one element")
        << anno << anno << false << 1 << 0 << "Server 10.0.0.7 (LAN)" << QStringList{"/c\"Server 10.0.0.7 (LAN)\""};
    QTest::newRow("no role: one empty argument") << anno << anno << false << 1 << -1 << "" << QStringList{""};
    QTest::newRow("folder with blanks")
        << "@/Anno 1503 (Gold Edition)" << "@/Anno 1503 (Gold Edition)" << false << 1 << 1 << ""
        << QStringList{"/s"};
    QTest::newRow("windows folder through the prefix, other letter case")
        << windows << prefixGame << false << 1 << 1 << "" << QStringList{"/s"};
#ifdef KEELSTART_TEST_WINE_DIR
    // Under real Wine, in the tests' prefix: the game's command line is the
    // short path, a blank and the switch, as on Windows ("&" stands for the
    // short path the game reports for itself).
    QTest::newRow("windows game under wine, client")
        << "C:\\kst\\ANNO 1503" << "$/drive_c/kst/ANNO 1503" << true << 1 << 0 << "Server 10.0.0.7 (LAN)"
        << QStringList{"& /c\"Server 10.0.0.7 (LAN)\""};
    QTest::newRow("windows game under wine, singleplayer")
        << "C:\\kst\\ANNO 1503" << "$/drive_c/kst/ANNO 1503" << true << 0 << 0 << "" << QStringList{"&"};
    // The game's own kind, through the 32-bit start helper.
    QTest::newRow("32-bit windows game under wine, server")
        << "C:\\kst\\ANNO 1503" << "$/drive_c/kst/ANNO 1503" << true << 1 << 1 << "" << QStringList{"& /s"};
#endif
}

void TestStart::startEndsLauncher()
{
    QFETCH(QString, folder);
    QFETCH(QString, gameFolder);
    QFETCH(bool, windowsProgram);
    QFETCH(int, gameType);
    QFETCH(int, role);
    QFETCH(QString, address);
    QFETCH(QStringList, expectedArgs);

    QString why;
    QVERIFY2(m_x.start(why), qPrintable(why));

    Sandbox sandbox;
    const QString prefix = sandbox.path() + QStringLiteral("/wine");
    QVERIFY(makeWinePrefix(prefix));
    folder.replace(u'@', sandbox.path());
    gameFolder.replace(u'@', sandbox.path());
    const QString record = sandbox.path() + QStringLiteral("/record");
    std::unique_ptr<QTemporaryDir> wineGame; // on drive C: of the tests' prefix
    if (windowsProgram) {
#ifdef KEELSTART_TEST_WINE_DIR
        wineGame = std::make_unique<QTemporaryDir>(keelstart::test::TestWinePrefix
                                                   + QStringLiteral("/drive_c/kst-XXXXXX"));
        const QString name = QDir(wineGame->path()).dirName();
        folder.replace(QStringLiteral("kst"), name);
        gameFolder.replace(QStringLiteral("$/drive_c/kst"), wineGame->path());
        QVERIFY(QDir().mkpath(gameFolder));
        const bool i686 = QString::fromLatin1(QTest::currentDataTag()).startsWith(u"32-bit");
        if (const std::optional<QString> no32Bit = keelstart::test::no32BitWine(); i686 && no32Bit)
            QSKIP(qPrintable(*no32Bit));
        QVERIFY(QFile::copy(QStringLiteral(KEELSTART_TEST_WINE_DIR) + (i686 ? QStringLiteral("/wingame32.exe")
                                                                            : QStringLiteral("/wingame64.exe")),
                            gameFolder + QStringLiteral("/1503Startup.exe")));
        // The game's switch for network play, which network starts in this
        // prefix set, goes first: the record then shows what this start did.
        QProcess reg;
        QProcessEnvironment regEnv = QProcessEnvironment::systemEnvironment();
        keelstart::test::setTestWine(regEnv);
        reg.setProcessEnvironment(regEnv);
        reg.setProcessChannelMode(QProcess::MergedChannels);
        reg.start(QStringLiteral("wine"), {QStringLiteral("reg"), QStringLiteral("delete"),
                                           QStringLiteral("HKCU\\Software\\Max-Design\\Anno1503"),
                                           QStringLiteral("/v"), QStringLiteral("MULTIPLAYER"), QStringLiteral("/f")});
        QVERIFY2(reg.waitForFinished(60000), qPrintable(reg.errorString()));
#endif
    } else {
        QVERIFY(writeFile(gameFolder + QStringLiteral("/1503Startup.exe"), RecorderScript, ExecutableFile));
    }

    HttpServer page;
    page.setPage(ADDRESS_PATH.toLatin1(), ADDRESS_PAGE);
    QVERIFY(page.listen());
    sandbox.writeUserReg(
        settingsBody(page.url(ADDRESS_PATH), modeValues(gameType, role, address, true), folder));
    QProcessEnvironment env = m_x.environment(sandbox.path());
    env.insert(QStringLiteral("KEELSTART_RECORD"), record);
    env.insert(QStringLiteral("KEELSTART_WINRECORD"), onDriveZ(record));
    if (windowsProgram) {
#ifdef KEELSTART_TEST_WINE_DIR
        keelstart::test::setTestWine(env);
#endif
    }

    QProcess launcher;
    launcher.setProcessEnvironment(env);
    launcher.setWorkingDirectory(sandbox.path());
    keelstart::test::endsWithTest(launcher);
    launcher.start(QStringLiteral(KEELSTART_EXE), QStringList());
    QVERIFY2(launcher.waitForStarted(10000), qPrintable(launcher.errorString()));

    // Return in the window clicks its default button, Start. Start may still
    // be disabled for a moment (a server's address lookup), so Return is
    // pressed again until the launcher ends.
    pressReturnUntilEnd(launcher, QStringLiteral("^Wendmoor's Keelstart"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(launcher.exitStatus() == QProcess::NormalExit,
             qPrintable(QString::fromLocal8Bit(launcher.readAllStandardError())));
    QCOMPARE(launcher.exitCode(), 0);

    // The game lives on by itself; its record shows how it was started.
    if (windowsProgram) {
        const std::optional<WinRecord> got = waitForWinRecord(record);
        QVERIFY(got);
        QVERIFY(!got->ownShortPath.contains(u' '));
        QCOMPARE(got->commandLine, expectedArgs.value(0).replace(u'&', got->ownShortPath));
        QCOMPARE(got->currentFolder, folder);
        // A Client or Server start switched on the game's network play; a
        // start without a role, as singleplayer, left it alone.
        const bool network = gameType == 1 && (role == 0 || role == 1);
        QCOMPARE(got->multiplayer, network ? QStringLiteral("MULTIPLAYER=1") : QStringLiteral("MULTIPLAYER absent"));
    } else {
        const std::optional<Record> got = waitForRecord(record);
        QVERIFY(got);
        QCOMPARE(got->args, expectedArgs);
        QCOMPARE(got->cwd, canonical(gameFolder));
    }

    // The client's address was written before the start; no other start
    // touches it.
    const bool client = gameType == 1 && role == 0;
    const QByteArray stored = "\"ClientServerAddr\"=" + QByteArray(client ? "" : "str(2):")
                              + hiveString(address).toUtf8() + '\n';
    QVERIFY2(sandbox.userRegText().contains(stored), sandbox.userRegText().constData());
}

// Presses Return in the launcher's window of that name until the launcher
// ends (at most 30 s; then it is killed and the test fails). Without a window
// manager the window is given the focus directly.
void TestStart::pressReturnUntilEnd(QProcess &launcher, const QString &windowName)
{
    const QStringList press{QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                            QStringLiteral("--all"), QStringLiteral("--pid"),
                            QString::number(launcher.processId()), QStringLiteral("--name"),
                            windowName, QStringLiteral("windowfocus"),
                            QStringLiteral("--sync"), QStringLiteral("key"), QStringLiteral("Return")};
    QElapsedTimer clock;
    clock.start();
    while (launcher.state() != QProcess::NotRunning && clock.elapsed() < 30000) {
        QProcess xdotool;
        xdotool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Its errors are no concern: the launcher may be gone before it is done.
        m_x.runXdotool(xdotool, press, 10000);
        waitForEnd(launcher, 1000);
    }
    if (launcher.state() != QProcess::NotRunning) {
        launcher.kill();
        launcher.waitForFinished(5000);
        QFAIL(qPrintable(QStringLiteral("the launcher did not end: ")
                         + QString::fromLocal8Bit(launcher.readAllStandardError())));
    }
}

// An error while the window is made: the error box, and after it the process
// ends with exit code 0 without the window ever being shown.
// A start that ended early, as its log tells: the next window says so under
// the folder, whole for assistive tools, until the next start begins a new
// log. A failed start's log brings no such line.
void TestStart::lastStartLine()
{
    Sandbox sandbox;
    const QString log = keelstart::StartLog::lastLogPath();
    QVERIFY(writeFile(log,
                      "Keelstart 1.1: Start von Anno 1503\nErgebnis: gestartet\nSpielende: nach 2 s (2210 ms), "
                      "Exit-Code 0x00000003\nMeldung: Anno 1503 hat sich nach 2 s beendet. Exit-Code 0x00000003.\n",
                      PlainFile));
    sandbox.writeUserReg(settingsBody(CLOSED_PORT_URL, modeValues(0, 0, QString()), sandbox.path() + QStringLiteral("/anno")));
    const QString notice =
        QStringLiteral("Letzter Start: Anno 1503 hat sich nach 2 s beendet. Exit-Code 0x00000003. Protokoll: ") + log;
    {
        Forms forms;
        TMainForm &f = *forms.main;
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        QVERIFY(f.lbNotice->isVisible());
        QCOMPARE(f.lbNotice->accessibleName(), notice);
        QCOMPARE(f.lbNotice->toolTip(), notice);
        // What shows fits the line, inside the group, clear of its controls.
        QVERIFY(f.lbNotice->fontMetrics().horizontalAdvance(f.lbNotice->text()) <= f.lbNotice->width());
        QVERIFY(f.lbNotice->text().startsWith(QStringLiteral("Letzter Start: Anno 1503")));
        QVERIFY(f.gbInstallation->rect().contains(f.lbNotice->geometry()));
        for (const QWidget *other : {static_cast<QWidget *>(f.edPath), static_cast<QWidget *>(f.btDelete),
                                     static_cast<QWidget *>(f.cbInstallation)})
            QVERIFY(!f.lbNotice->geometry().intersects(other->geometry()));

        // A start (this folder holds no game, so it fails) begins the next log.
        auto seen = std::make_shared<SeenBox>();
        {
            const ExitForbidden noExit;
            acceptNextBox(seen);
            f.btLaunch->click();
        }
        QVERIFY(seen->text.contains(QStringLiteral("No such file or directory")));
        QVERIFY(!f.lbNotice->isVisible());
        QFile now(log);
        QVERIFY(now.open(QIODevice::ReadOnly));
        const QByteArray text = now.readAll();
        QVERIFY2(text.contains("\nErgebnis: Start fehlgeschlagen: No such file or directory\n"), text.constData());
        QVERIFY(text.contains("\nInstallation: Gold\n"));
        QFile before(log + QStringLiteral(".1"));
        QVERIFY(before.open(QIODevice::ReadOnly));
        QVERIFY(before.readAll().contains("\nMeldung: "));
        f.webTimer->stop();
    }
    Forms again;
    QVERIFY(again.main->lbNotice->isHidden());
}

void TestStart::startupErrorEndsWithFailure()
{
    QString why;
    QVERIFY2(m_x.start(why), qPrintable(why));
    Sandbox sandbox;
    // The settings folder cannot be made: a plain file stands in its way.
    QVERIFY(writeFile(sandbox.path() + QStringLiteral("/config/keelstart"), QByteArray(), PlainFile));
    QProcess launcher;
    launcher.setProcessEnvironment(m_x.environment(sandbox.path()));
    keelstart::test::endsWithTest(launcher);
    launcher.start(QStringLiteral(KEELSTART_EXE), QStringList());
    QVERIFY2(launcher.waitForStarted(10000), qPrintable(launcher.errorString()));

    // The error box is the only window: titled with the application title.
    QProcess search;
    QVERIFY(m_x.runXdotool(search,
                           {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                            QStringLiteral("--all"), QStringLiteral("--pid"), QString::number(launcher.processId()),
                            QStringLiteral("--name"), QStringLiteral("^Keelstart$")},
                           15000));
    QCOMPARE(search.exitCode(), 0);
    // No match makes xdotool fail: the output alone tells.
    QVERIFY(m_x.runXdotool(search,
                           {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--all"),
                            QStringLiteral("--pid"), QString::number(launcher.processId()),
                            QStringLiteral("--name"), QStringLiteral("Wendmoor")},
                           10000));
    const QByteArray shownWindows = search.readAllStandardOutput().trimmed();
    QVERIFY2(shownWindows.isEmpty(), "the main window was shown");

    pressReturnUntilEnd(launcher, QStringLiteral("^Keelstart$"));
    if (QTest::currentTestFailed())
        return;
    // Ended on its own once the box was closed, and says that it failed.
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 1);
}

// Whether a start is pending: the window shows the hourglass (or, with the
// box up, the busy cursor) only then.
static bool startPending()
{
    const QCursor *cursor = QApplication::overrideCursor();
    return cursor && (cursor->shape() == Qt::WaitCursor || cursor->shape() == Qt::BusyCursor);
}

// ---------------------------------------------------------------------------
// Starts that fail: the launcher says why and stays open

void TestStart::failedStart_data()
{
    // "@" stands for the sandbox.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("program"); // "none", "mz", "text" or "folder"
    QTest::addColumn<int>("gameType");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("foreignName"); // the list shows a name the table lacks
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("advice"); // the line after the reason, if any

    const QString noFile = QStringLiteral("No such file or directory");
    const QString noWine = QStringLiteral("Wine wurde nicht gefunden. Bitte Wine installieren (Debian: apt-get install wine).");
    // The reason, and a line that says where the game is missing.
    const QString noGame = QStringLiteral("Im Ordner \u201e@/anno\u201c liegt kein 1503Startup.exe: Dort ist Anno 1503 "
                                          "nicht installiert.");
    QTest::newRow("program missing") << "@/anno" << "none" << 0 << 0 << "" << false << noFile << noGame;
    QTest::newRow("program missing, server") << "@/anno" << "none" << 1 << 1 << "" << false << noFile << noGame;
    QTest::newRow("program missing, client address stored as typed")
        << "@/anno" << "none" << 1 << 0 << " Server 10.0.0.7 (LAN) " << false << noFile << noGame;
    QTest::newRow("folder missing") << "@/gone" << "none" << 0 << 0 << "" << false << noFile
                                    << QStringLiteral("Den Ordner \u201e@/gone\u201c gibt es nicht.");
    QTest::newRow("windows folder missing from the prefix")
        << "C:\\Spiele\\Anno" << "none" << 0 << 0 << "" << false << noFile
        << QStringLiteral("Den Ordner \u201eC:\\Spiele\\Anno\u201c gibt es nicht.");
    QTest::newRow("name missing from the table gains an empty folder")
        << "@/anno" << "none" << 0 << 0 << "" << true << noFile
        << QStringLiteral("F\u00fcr diese Installation ist kein Ordner eingetragen.");
    QTest::newRow("the History Edition")
        << "@/anno" << "history" << 1 << 1 << "" << false << noFile
        << QStringLiteral("In diesem Ordner liegt die History Edition von Anno 1503 (Anno1503.exe). Sie startet "
                          "\u00fcber Ubisoft Connect und kann nicht mit der klassischen Ausgabe im Netzwerk spielen; "
                          "Keelstart startet sie nicht.");
    QTest::newRow("windows program, no wine")
        << "@/anno" << "mz" << 1 << 0 << "192.168.0.10" << false << "wine: No such file or directory" << noWine;
    QTest::newRow("file that is no program") << "@/anno" << "text" << 0 << 0 << "" << false << "Exec format error" << QString();
    QTest::newRow("folder named like the program") << "@/anno" << "folder" << 0 << 0 << "" << false << "Exec format error" << QString();
#ifdef KEELSTART_TEST_WINE_DIR
    // Under real Wine, in the tests' prefix; "@" is a folder on its drive C:.
    QTest::newRow("wine: broken windows program")
        << "@" << "wine-broken" << 1 << 1 << "" << false << "Exec format error"
        << QStringLiteral("Die Datei \u201e@/1503Startup.exe\u201c ist besch\u00e4digt oder kein Windows-Programm "
                          "dieses Spiels.");
    QTest::newRow("wine: i686 game in a prefix made without 32-bit support")
        << "@" << "wine-i686-nowow" << 1 << 0 << "192.168.0.10" << false << "Exec format error"
        << QStringLiteral("Das Wine-Pr\u00e4fix \u201e" KEELSTART_TEST_WINE_DIR "/nowow\u201c wurde ohne "
                          "32-Bit-Unterst\u00fctzung angelegt (sein Ordner windows\\syswow64 ist leer); "
                          "32-Bit-Programme wie Anno 1503 laufen darin nicht.\n#\nBitte, sobald wine32 installiert "
                          "ist, das Pr\u00e4fix neu anlegen (das alte vorher umbenennen, dann: WINEPREFIX="
                          KEELSTART_TEST_WINE_DIR "/nowow wineboot -i) und das Spiel darin installieren.");
#endif
}

void TestStart::failedStart()
{
    QFETCH(QString, folder);
    QFETCH(QString, program);
    QFETCH(int, gameType);
    QFETCH(int, role);
    QFETCH(QString, address);
    QFETCH(bool, foreignName);
    QFETCH(QString, reason);
    QFETCH(QString, advice);

    Sandbox sandbox;
    QVERIFY(makeWinePrefix(sandbox.path() + QStringLiteral("/wine")));
    const bool realWine = program.startsWith(u"wine-");
    const QByteArray prefixBefore = qgetenv("WINEPREFIX");
    const auto restorePrefix = qScopeGuard([&] { qputenv("WINEPREFIX", prefixBefore); });
    std::unique_ptr<QTemporaryDir> wineGame; // on drive C: of the tests' prefix
    if (realWine) {
#ifdef KEELSTART_TEST_WINE_DIR
        const QString winePrefix = QStringLiteral(KEELSTART_TEST_WINE_DIR)
                                   + (program == u"wine-i686-nowow" ? QStringLiteral("/nowow") : QStringLiteral("/prefix"));
        qputenv("WINEPREFIX", QFile::encodeName(winePrefix));
        wineGame = std::make_unique<QTemporaryDir>(winePrefix + QStringLiteral("/drive_c/kst-XXXXXX"));
        folder = QStringLiteral("C:\\") + QDir(wineGame->path()).dirName();
        const QString exe = wineGame->filePath(QStringLiteral("1503Startup.exe"));
        // The box names the file as the installation names it.
        advice.replace(QStringLiteral("@/1503Startup.exe"), folder + QStringLiteral("\\1503Startup.exe"));
        // Where Wine has no 32-bit loader, the line that says what to install.
        advice.replace(QStringLiteral("\n#\n"),
                       keelstart::has32BitWineLoader(QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("wine"))))
                           ? QStringLiteral("\n")
                           : QStringLiteral("\nDiesem Wine fehlt die 32-Bit-Unterst\u00fctzung, die Anno 1503 braucht. "
                                            "Bitte wine32 installieren (Debian und Ubuntu: sudo dpkg --add-architecture "
                                            "i386 && sudo apt update && sudo apt install wine32:i386).\n"));
        if (program == u"wine-i686-nowow")
            QVERIFY(QFile::copy(QStringLiteral(KEELSTART_TEST_WINE_DIR "/wingame32.exe"), exe));
        else
            QVERIFY(writeFile(exe, QByteArray("MZ\x90\0\3\0\0\0\4\0not a program", 23), PlainFile));
#endif
    }
    folder.replace(u'@', sandbox.path());
    advice.replace(u'@', sandbox.path());
    const QString record = sandbox.path() + QStringLiteral("/record");
    qputenv("KEELSTART_RECORD", QFile::encodeName(record));
    const QString exe = folder + QStringLiteral("/1503Startup.exe");
    if (realWine)
        ;
    else if (program == u"mz")
        QVERIFY(writeFile(exe, MzProgram, PlainFile));
    else if (program == u"text")
        QVERIFY(writeFile(exe, "Anno 1503\n", PlainFile));
    else if (program == u"folder")
        QVERIFY(QDir().mkpath(exe));
    else if (program == u"history")
        QVERIFY(writeFile(folder + QStringLiteral("/Anno1503.exe"), keelstart::test::peProgram(0x8664), PlainFile));
    else if (!folder.endsWith(u"/gone") && !folder.contains(u'\\'))
        QVERIFY(QDir().mkpath(folder));
    QCOMPARE(program == u"none" || program == u"history", !QFileInfo::exists(keelstart::hostPath(exe)));

    // No Wine anywhere: $WINE unset and a PATH with nothing on it.
    const QByteArray oldPath = qgetenv("PATH");
    const bool hadWine = qEnvironmentVariableIsSet("WINE");
    const QByteArray oldWine = qgetenv("WINE");
    const QString emptyBin = sandbox.path() + QStringLiteral("/emptybin");
    QVERIFY(QDir().mkpath(emptyBin));
    qunsetenv("WINE");
    if (!realWine)
        qputenv("PATH", QFile::encodeName(emptyBin));
    const auto restoreEnv = qScopeGuard([&] {
        qputenv("PATH", oldPath);
        if (hadWine)
            qputenv("WINE", oldWine);
        qunsetenv("KEELSTART_RECORD");
    });

    // A server's lookup of the Internet address gets its answer from here.
    HttpServer page;
    page.setPage(ADDRESS_PATH.toLatin1(), ADDRESS_PAGE);
    QVERIFY(page.listen());
    sandbox.writeUserReg(
        settingsBody(page.url(ADDRESS_PATH), modeValues(gameType, role, QStringLiteral("10.0.0.1")), folder));
    Forms forms;
    TMainForm &f = *forms.main;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QTRY_VERIFY(!f.webTimer->isActive());
    QVERIFY(!QApplication::activeModalWidget());
    if (role == 0)
        f.edClientServerAddr->setText(address);
    QString name = QStringLiteral("Gold");
    if (foreignName) {
        name = QStringLiteral("Fremd");
        f.cbInstallation->addItem(name);
        f.cbInstallation->setCurrentIndex(f.cbInstallation->count() - 1);
        QVERIFY(!f.installations.contains(name));
        QVERIFY2(!QFileInfo::exists(QStringLiteral("/1503Startup.exe")), "this machine has /1503Startup.exe");
    }
    test::idle(f);
    QVERIFY(f.acStart->enabled());

    auto seen = std::make_shared<SeenBox>();
    {
        const ExitForbidden noExit;
        acceptNextBox(seen);
        f.btLaunch->click();
    }
    QCOMPARE(seen->text, QStringLiteral("Anno 1503 konnte nicht gestartet werden.\n") + reason + u'\n'
                             + (advice.isEmpty() ? QString() : advice + u'\n'));
    QCOMPARE(seen->title, QStringLiteral("Keelstart"));
    QCOMPARE(seen->icon, QMessageBox::NoIcon);
    QVERIFY(f.isVisible());
    QVERIFY(f.registry->hasCurrentKey());
    QVERIFY(!QFile::exists(record));

    // The client's address is written before the start, whatever becomes of it.
    QCOMPARE(settings()->readString(QStringLiteral("ClientServerAddr")),
             gameType == 1 && role == 0 ? address : QStringLiteral("10.0.0.1"));
    if (foreignName) {
        QVERIFY(f.installations.contains(name));
        QCOMPARE(f.installations[name], QString());
        QVERIFY(settings(QStringLiteral("\\Installations"))->readString(name).isEmpty());
    } else if (QFileInfo(folder).isDir()) {
        QCOMPARE(QDir::currentPath(), canonical(folder));
    }

    // The launcher goes on: the settings key takes writes again.
    f.rgGameType->item(gameType == 1 ? 0 : 1)->click();
    QCOMPARE(settings()->readInteger(QStringLiteral("GameType")), gameType == 1 ? 0 : 1);
    f.webTimer->stop();
    SetScreenCursor(Qt::ArrowCursor);
}

void TestStart::addressWriteFails()
{
    Sandbox sandbox;
    const QString folder = sandbox.path() + QStringLiteral("/anno");
    const QString record = sandbox.path() + QStringLiteral("/record");
    // A program that would start: only the failed write may stop it.
    QVERIFY(writeFile(folder + QStringLiteral("/1503Startup.exe"), RecorderScript, ExecutableFile));
    qputenv("KEELSTART_RECORD", QFile::encodeName(record));
    const auto restoreEnv = qScopeGuard([] { qunsetenv("KEELSTART_RECORD"); });
    sandbox.writeUserReg(settingsBody(CLOSED_PORT_URL, modeValues(1, 0, QStringLiteral("10.0.0.1")), folder));
    Forms forms;
    TMainForm &f = *forms.main;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    f.edClientServerAddr->setText(QStringLiteral("192.168.0.10"));
    f.registry->closeKey(); // every write through it now fails

    auto seen = std::make_shared<SeenBox>();
    {
        const ExitForbidden noExit;
        acceptNextBox(seen);
        f.btLaunch->click();
    }
    QCOMPARE(seen->text, QStringLiteral("Failed to set data for 'ClientServerAddr'"));
    QCOMPARE(seen->title, QStringLiteral("Keelstart"));
    QCOMPARE(seen->icon, QMessageBox::Critical);
    // The handler ended at the write: nothing started, no directory changed,
    // the key not opened again.
    QVERIFY(f.isVisible());
    QVERIFY(!f.registry->hasCurrentKey());
    QCOMPARE(QDir::currentPath(), m_oldCwd);
    QCOMPARE(settings()->readString(QStringLiteral("ClientServerAddr")), QStringLiteral("10.0.0.1"));
    QVERIFY(!QFile::exists(record));
}

void TestStart::settingsKeyGoneMeanwhile()
{
    Sandbox sandbox;
    const QString folder = sandbox.path() + QStringLiteral("/anno");
    QVERIFY(QDir().mkpath(folder));
    sandbox.writeUserReg(settingsBody(CLOSED_PORT_URL, modeValues(0, 0, QString()), folder));
    Forms forms;
    TMainForm &f = *forms.main;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QVERIFY(f.registry->hasCurrentKey());

    // Another program removes the launcher's settings while it runs.
    sandbox.writeUserReg(QStringLiteral("[Software\\\\Other] 1700000000\n\"x\"=\"y\"\n"));
    QVERIFY(!settings()->hasCurrentKey());

    auto seen = std::make_shared<SeenBox>();
    {
        const ExitForbidden noExit;
        acceptNextBox(seen);
        f.btLaunch->click();
    }
    // The folder is there, without the game in it.
    QCOMPARE(seen->text, QStringLiteral("Anno 1503 konnte nicht gestartet werden.\nNo such file or directory\n"
                                        "Im Ordner \u201e%1\u201c liegt kein 1503Startup.exe: Dort ist Anno 1503 "
                                        "nicht installiert.\n")
                             .arg(folder));
    // Opened again without creating it: the key stays closed and gone.
    QVERIFY(f.isVisible());
    QVERIFY(!f.registry->hasCurrentKey());
    QVERIFY(!settings()->hasCurrentKey());

    // Later writes then fail with the store's write error.
    auto error = std::make_shared<SeenBox>();
    acceptNextBox(error);
    f.rgGameType->item(1)->click();
    QCOMPARE(error->text, QStringLiteral("Failed to set data for 'GameType'"));
    QCOMPARE(error->icon, QMessageBox::Critical);
    QVERIFY(!settings()->hasCurrentKey());
}

// While Wine makes up its mind (ten seconds and more in a new prefix) the
// window is painted, disabled and shows the hourglass; the event loop goes on
// (a timer ticks) as in a modal box.
void TestStart::waitForWineKeepsWindowPainted()
{
    Sandbox sandbox;
    const QString folder = sandbox.path() + QStringLiteral("/anno");
    QVERIFY(writeFile(folder + QStringLiteral("/1503Startup.exe"), MzProgram, PlainFile));
    // Wine and the helper in one: answers after a second that the program
    // could not be run (access denied).
    const QString wine = sandbox.path() + QStringLiteral("/bin/wine");
    QVERIFY(writeFile(wine, "#!/bin/sh\n/bin/sleep 1\necho 'error 5' >&3\n", ExecutableFile));
    const QString helper = sandbox.path() + QStringLiteral("/lib/keelstart-winestart.exe");
    QVERIFY(writeFile(helper, MzProgram, PlainFile));
    const StartHelpers helpersBefore = StartHelpers::current();
    StartHelpers::both(helper).apply();
    qputenv("WINE", QFile::encodeName(wine));
    const auto restore = qScopeGuard([&] {
        qunsetenv("WINE");
        helpersBefore.apply();
    });
    sandbox.writeUserReg(settingsBody(CLOSED_PORT_URL, modeValues(0, 0, QString()), folder));
    Forms forms;
    TMainForm &f = *forms.main;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));

    // Counts what happens while the window is disabled.
    struct Probe : QObject
    {
        TMainForm *form = nullptr;
        int paints = 0;
        int paintsWithoutHourglass = 0;
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            auto *widget = qobject_cast<QWidget *>(watched);
            if (event->type() == QEvent::Paint && widget && widget->window() == form && startPending()) {
                ++paints;
                const QCursor *cursor = QApplication::overrideCursor();
                if (!cursor || cursor->shape() != Qt::WaitCursor)
                    ++paintsWithoutHourglass;
            }
            return false;
        }
    } probe;
    probe.form = &f;
    qApp->installEventFilter(&probe);
    int ticksWhileWaiting = 0;
    QTimer tick;
    tick.setInterval(10);
    bool clickedWhileWaiting = false;
    connect(&tick, &QTimer::timeout, &f, [&] {
        if (startPending()) {
            ++ticksWhileWaiting;
            f.update(); // a repaint while waiting, as an uncovered window needs
            // The window takes no input meanwhile.
            if (!clickedWhileWaiting) {
                clickedWhileWaiting = true;
                QTest::mouseClick(f.rgGameType->item(1), Qt::LeftButton);
                QTest::keyClick(f.cbInstallation, Qt::Key_Down);
            }
        }
    });
    tick.start();

    auto seen = std::make_shared<SeenBox>();
    {
        const ExitForbidden noExit;
        acceptNextBox(seen);
        f.btLaunch->click();
    }
    qApp->removeEventFilter(&probe);
    QCOMPARE(seen->text, QStringLiteral("Anno 1503 konnte nicht gestartet werden.\nExec format error\n"));
    QVERIFY(probe.paints > 0);
    QCOMPARE(probe.paintsWithoutHourglass, 0);
    QVERIFY(ticksWhileWaiting > 10);
    QVERIFY(clickedWhileWaiting);
    QCOMPARE(f.rgGameType->itemIndex(), 0);
    QCOMPARE(settings()->readInteger(QStringLiteral("GameType")), 0);
    // Afterwards the window is as before.
    QVERIFY(f.isVisible());
    QVERIFY(f.isEnabled());
    QVERIFY(!QApplication::overrideCursor());
}

// A Wine that never answers (a prompt in a new prefix, a broken Wine) no
// longer locks the launcher: after three seconds a box says that Wine is
// still starting and offers to cancel; a close request cancels as well.
void TestStart::hangingWineCanBeCancelled_data()
{
    QTest::addColumn<QString>("how"); // "Abbrechen", "Escape", "close before the box", "close with the box"
    QTest::newRow("Abbrechen in the box") << "Abbrechen";
    QTest::newRow("Escape in the box") << "Escape";
    QTest::newRow("close request before the box") << "close before the box";
    QTest::newRow("close request with the box up") << "close with the box";
}

void TestStart::hangingWineCanBeCancelled()
{
    QFETCH(QString, how);

    Sandbox sandbox;
    const QString folder = sandbox.path() + QStringLiteral("/anno");
    QVERIFY(writeFile(folder + QStringLiteral("/1503Startup.exe"), MzProgram, PlainFile));
    const QString pidFile = sandbox.path() + QStringLiteral("/pid");
    const QString wine = sandbox.path() + QStringLiteral("/bin/wine");
    QVERIFY(writeFile(wine,
                      "#!/bin/sh\necho $$ > '" + QFile::encodeName(pidFile) + "'\n/bin/sleep 1000 &\nexec /bin/sleep 1000\n",
                      ExecutableFile));
    const QString helper = sandbox.path() + QStringLiteral("/lib/keelstart-winestart.exe");
    QVERIFY(writeFile(helper, MzProgram, PlainFile));
    const StartHelpers helpersBefore = StartHelpers::current();
    StartHelpers::both(helper).apply();
    qputenv("WINE", QFile::encodeName(wine));
    const auto restore = qScopeGuard([&] {
        qunsetenv("WINE");
        helpersBefore.apply();
    });
    sandbox.writeUserReg(settingsBody(CLOSED_PORT_URL, modeValues(0, 0, QString()), folder));
    Forms forms;
    TMainForm &f = *forms.main;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    test::idle(f);
    QVERIFY(f.acStart->enabled());

    // Watches the wait from inside it: when the box comes, what it says, and
    // any other box; then acts as the row says.
    QElapsedTimer clock;
    qint64 boxAt = -1;
    QString boxText;
    QString boxButton;
    qint64 leader = 0;
    QList<qint64> members;
    QStringList otherBoxes;
    bool acted = false;
    QTimer watch;
    watch.setInterval(20);
    connect(&watch, &QTimer::timeout, &f, [&] {
        if (QWidget *modal = QApplication::activeModalWidget())
            otherBoxes << modal->windowTitle();
        QDialog *box = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<QDialog *>(w);
            if (dialog && dialog != &f && dialog != forms.test.get() && dialog->isVisible())
                box = dialog;
        }
        if (box && boxAt < 0) {
            boxAt = clock.elapsed();
            QCOMPARE(box->windowTitle(), QStringLiteral("Keelstart"));
            if (auto *label = box->findChild<QLabel *>())
                boxText = label->text();
            if (auto *button = box->findChild<QPushButton *>())
                boxButton = button->text();
        }
        if (acted || !startPending())
            return;
        if (leader == 0) {
            QFile file(pidFile);
            if (file.open(QIODevice::ReadOnly))
                leader = file.readAll().trimmed().toLongLong();
        }
        const bool early = how == u"close before the box";
        if ((early && clock.elapsed() > 500 && leader > 0) || (!early && box) || clock.elapsed() > 15000) {
            acted = true;
            members = sessionMembers(leader);
            if (how == u"Abbrechen")
                box->findChild<QPushButton *>()->click();
            else if (how == u"Escape")
                QTest::keyClick(box, Qt::Key_Escape);
            else
                f.close(); // as the title bar's close button does
        }
    });

    {
        const ExitForbidden noExit;
        clock.start();
        watch.start();
        f.btLaunch->click();
    }
    const qint64 returnedAt = clock.elapsed();
    QVERIFY(acted);
    QVERIFY2(members.size() >= 2, "Wine's stand-in did not run");
    if (how == u"close before the box") {
        QCOMPARE(boxAt, qint64(-1));
        QVERIFY(returnedAt < GameStart::kStillStartingMs);
    } else {
        // Three seconds, with room for a loaded machine.
        QVERIFY2(boxAt >= GameStart::kStillStartingMs && boxAt < 6000, qPrintable(QString::number(boxAt)));
        QVERIFY2(boxText.startsWith(QStringLiteral("Wine startet das Spiel noch.")), qPrintable(boxText));
        QCOMPARE(boxButton, QStringLiteral("Abbrechen"));
    }
    // Nothing of the start runs on, and no box said anything.
    QCOMPARE(sessionMembers(leader), QList<qint64>());
    for (const qint64 pid : std::as_const(members))
        QVERIFY(!running(pid));
    QVERIFY2(otherBoxes.isEmpty(), qPrintable(otherBoxes.join(u',')));
    QVERIFY(!QApplication::overrideCursor());

    if (how.startsWith(u"close")) {
        // The close request is carried out once the start is given up.
        QTRY_VERIFY(!f.isVisible());
        QVERIFY(!f.registry->hasCurrentKey());
        return;
    }
    // The launcher goes on as after a failed start.
    QTest::qWait(100);
    QVERIFY(f.isVisible());
    QVERIFY(f.isEnabled());
    QVERIFY(f.registry->hasCurrentKey());
    f.rgGameType->item(1)->click();
    QCOMPARE(settings()->readInteger(QStringLiteral("GameType")), 1);
}

// The real launcher on an X display: the window manager's close (title bar,
// Alt+F4) while Wine hangs ends the launcher with 0 and what the start began.
void TestStart::windowManagerCloseDuringWait_data()
{
    QTest::addColumn<int>("afterMs"); // after Start
    QTest::newRow("before the box") << 1000;
    QTest::newRow("with the box up") << GameStart::kStillStartingMs + 1500;
}

void TestStart::windowManagerCloseDuringWait()
{
    QFETCH(int, afterMs);
    QString why;
    QVERIFY2(m_x.start(why), qPrintable(why));

    Sandbox sandbox;
    const QString folder = sandbox.path() + QStringLiteral("/anno");
    QVERIFY(writeFile(folder + QStringLiteral("/1503Startup.exe"), MzProgram, PlainFile));
    const QString pidFile = sandbox.path() + QStringLiteral("/pid");
    const QString wine = sandbox.path() + QStringLiteral("/bin/wine");
    QVERIFY(writeFile(wine,
                      "#!/bin/sh\necho $$ > '" + QFile::encodeName(pidFile) + "'\n/bin/sleep 1000 &\nexec /bin/sleep 1000\n",
                      ExecutableFile));
    sandbox.writeUserReg(settingsBody(CLOSED_PORT_URL, modeValues(0, 0, QString()), folder));
    QProcessEnvironment env = m_x.environment(sandbox.path());
    env.insert(QStringLiteral("WINE"), wine);

    QProcess launcher;
    launcher.setProcessEnvironment(env);
    launcher.setWorkingDirectory(sandbox.path());
    keelstart::test::endsWithTest(launcher);
    launcher.start(QStringLiteral(KEELSTART_EXE), QStringList());
    QVERIFY2(launcher.waitForStarted(10000), qPrintable(launcher.errorString()));
    const auto killLauncher = qScopeGuard([&] {
        if (launcher.state() != QProcess::NotRunning) {
            launcher.kill();
            launcher.waitForFinished(5000);
        }
    });
    const quint32 window = m_x.waitForWindow(launcher.processId(), QStringLiteral("^Wendmoor's Keelstart"));
    QVERIFY(window != 0);
    QVERIFY(m_x.key(window, QStringLiteral("Return")));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidFile), 10000);
    QTest::qWait(100);
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const qint64 leader = file.readAll().trimmed().toLongLong();
    QVERIFY(leader > 0);
    const QList<qint64> members = sessionMembers(leader);
    QVERIFY(members.size() >= 2);

    QTest::qWait(afterMs);
    QCOMPARE(launcher.state(), QProcess::Running);
    const bool boxUp = m_x.waitForWindow(launcher.processId(), QStringLiteral("^Keelstart$"), 0) != 0;
    QCOMPARE(boxUp, afterMs > GameStart::kStillStartingMs);
    QVERIFY(m_x.requestClose(window));
    QVERIFY2(waitForEnd(launcher, 5000), "the launcher is still running after the close");
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 0);
    QCOMPARE(sessionMembers(leader), QList<qint64>());
    for (const qint64 pid : members)
        QVERIFY(!running(pid));
}

QTEST_MAIN(TestStart)
#include "tst_start.moc"
