// Closing the main window ends the program, whatever runs: the real launcher,
// a child of this test on an X server of the test's own, is closed by its
// "Schließen" button or as a window manager closes a window (the title bar,
// its menu, Alt+F4), idle, with the address lookup pending (also at a page
// whose header lines come slowly; one whose header lines never end is cut
// off at once, the launcher's peak memory staying under 60 MiB), during a server
// test and after a start of a test that failed (the test dialog left on
// screen). It ends within a second with exit code 0, gives port 61503 back
// and sends no further query.
//
// In-process, the same close stops the test and the lookup at once: no query
// leaves after it, however long the loop runs on.

#include "uitest.h"

#include "support/httpserver.h"
#include "support/procinfo.h"
#include "support/stampingpeer.h"
#include "support/xdisplay.h"

#include "platform/net/udp.h"
#include "ui/radiogroup.h"
#include "ui/timer.h"
#include "ui/webbrowser.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

using namespace keelstart;
using keelstart::test::Forms;
using keelstart::test::HttpServer;
using keelstart::test::realTimeNs;
using keelstart::test::runLoop;
using keelstart::test::Sandbox;
using keelstart::test::serverPortFree;
using keelstart::test::StampingPeer;
using keelstart::test::statusBytes;
using keelstart::test::waitForEnd;
using keelstart::test::XDisplay;

namespace {

// Window coordinates of the buttons' centres.
const QPoint CLOSE_BUTTON(210 + 37, 368 + 45 + 12);
const QPoint TEST_BUTTON(24 + 248 + 37, 248 + 26 + 12);

// One installation; the settings `values` besides.
QString settings(const QString &values)
{
    return QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n") + values
           + QStringLiteral("\"LastInstallation\"=\"Gold\"\n\n"
                            "[Software\\\\Wendmoor\\\\Keelstart\\\\Installations] 1700000000\n"
                            "\"Gold\"=\"/nowhere/gold\"\n");
}

QString client(const QString &address)
{
    return QStringLiteral("\"IpServerUrl\"=\"http://127.0.0.1:9/whatismyip.php\"\n"
                          "\"GameType\"=dword:00000001\n\"ClientServer\"=dword:00000000\n"
                          "\"ClientServerAddr\"=\"%1\"\n")
        .arg(address);
}

} // namespace

class TestClose : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void realProgram_data();
    void realProgram();
    void inProcess_data();
    void inProcess();

private:
    XDisplay m_x;
    HttpServer m_server;
};

void TestClose::initTestCase()
{
    QString why;
    QVERIFY2(m_x.start(why), qPrintable(why));
    QVERIFY(m_server.listen());
    m_server.holdOpen("/never");
    m_server.setEndlessHeaders("/headers", 0);
    m_server.setEndlessHeaders("/slowheaders", 100);
}

void TestClose::realProgram_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("byButton"); // else as a window manager closes it

    for (const char *state : {"idle", "lookup pending", "header lines coming slowly", "header lines without end",
                              "test running", "test running, peer on the port", "stalled"}) {
        QTest::addRow("%s, Schließen", state) << QString::fromLatin1(state) << true;
        QTest::addRow("%s, window manager", state) << QString::fromLatin1(state) << false;
    }
}

void TestClose::realProgram()
{
    QFETCH(QString, state);
    QFETCH(bool, byButton);

    QVERIFY2(serverPortFree(), "port 61503 is taken before the test");
    Sandbox sandbox;
    std::unique_ptr<StampingPeer> peer;
    if (state == "idle") {
        sandbox.writeUserReg(settings(client("127.0.0.2")));
    } else if (state == "lookup pending") {
        m_server.clearTargets();
        sandbox.writeUserReg(settings(QStringLiteral("\"IpServerUrl\"=\"%1\"\n\"IpTimeout\"=dword:0000ea60\n"
                                                     "\"GameType\"=dword:00000001\n\"ClientServer\"=dword:00000001\n")
                                          .arg(m_server.url("/never"))));
    } else if (state.startsWith("header lines")) {
        sandbox.writeUserReg(settings(QStringLiteral("\"IpServerUrl\"=\"%1\"\n\"IpTimeout\"=dword:0000ea60\n"
                                                     "\"GameType\"=dword:00000001\n\"ClientServer\"=dword:00000001\n")
                                          .arg(m_server.url(state.endsWith("slowly") ? "/slowheaders" : "/headers"))));
    } else if (state.startsWith("test running")) {
        sandbox.writeUserReg(settings(client("127.0.0.2")));
        if (state.endsWith("port")) {
            peer = std::make_unique<StampingPeer>();
            QVERIFY(peer->bound());
        }
    } else {
        sandbox.writeUserReg(settings(client("0.0.0.0")));
    }

    const int streamsBegun = m_server.streamsBegun();
    const int streamsClosed = m_server.streamsClosed();
    QProcess launcher;
    keelstart::test::endsWithTest(launcher);
    launcher.setProcessEnvironment(m_x.environment(sandbox.path()));
    launcher.setProcessChannelMode(QProcess::ForwardedChannels);
    launcher.start(QStringLiteral(KEELSTART_EXE));
    QVERIFY(launcher.waitForStarted());
    auto kill = qScopeGuard([&] {
        if (launcher.state() != QProcess::NotRunning) {
            launcher.kill();
            launcher.waitForFinished(5000);
        }
    });
    const quint32 window = m_x.waitForWindow(launcher.processId(), QStringLiteral("^Wendmoor's Keelstart"));
    QVERIFY(window != 0);

    // Into the state.
    if (state == "lookup pending") {
        QTRY_COMPARE_WITH_TIMEOUT(m_server.targets(), QList<QByteArray>{"/never"}, 10000);
    } else if (state.endsWith("slowly")) {
        QTRY_COMPARE_WITH_TIMEOUT(m_server.streamsBegun(), streamsBegun + 1, 10000);
        QTest::qWait(300); // a few lines in, far from the bound
        QCOMPARE(m_server.streamsClosed(), streamsClosed);
    } else if (state.endsWith("without end")) {
        // The launcher ends the fetch at the bound and says so in a box.
        QTRY_COMPARE_WITH_TIMEOUT(m_server.streamsClosed(), streamsClosed + 1, 10000);
        qDebug("closed %lld ms after the request", m_server.lastStreamClosedAfterMs());
        QVERIFY2(m_server.lastStreamClosedAfterMs() < 2000, qPrintable(QString::number(m_server.lastStreamClosedAfterMs())));
        const quint32 box = m_x.waitForWindow(launcher.processId(), QStringLiteral("^Keelstart$"));
        QVERIFY(box != 0);
        const qint64 peak = statusBytes(launcher.processId(), "VmHWM"); // -1 when unknown
        qDebug("launcher's peak memory %lld KiB", peak >> 10);
#if !defined(__SANITIZE_ADDRESS__) // its shadow memory alone is more
        QVERIFY2(peak > 0 && peak < 60 * 1024 * 1024, qPrintable(QString::number(peak)));
#endif
        QVERIFY(m_x.key(box, QStringLiteral("Return")));
        QTRY_VERIFY_WITH_TIMEOUT(m_x.waitForWindow(launcher.processId(), QStringLiteral("^Keelstart$"), 0) == 0, 10000);
    } else if (state.startsWith("test running")) {
        QVERIFY(m_x.click(window, TEST_BUTTON.x(), TEST_BUTTON.y()));
        QVERIFY(m_x.waitForWindow(launcher.processId(), QStringLiteral("^Anno 1503 Server Test$")) != 0);
        if (peer)
            QTRY_VERIFY_WITH_TIMEOUT(peer->stamps.size() >= 2, 10000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(!serverPortFree(), 10000);
    } else if (state == "stalled") {
        QVERIFY(m_x.click(window, TEST_BUTTON.x(), TEST_BUTTON.y()));
        // "Null Remote Address" in the error box; the dialog stays up behind it.
        const quint32 box = m_x.waitForWindow(launcher.processId(), QStringLiteral("^Keelstart$"));
        QVERIFY(box != 0);
        QVERIFY(m_x.key(box, QStringLiteral("Return")));
        QTRY_VERIFY_WITH_TIMEOUT(m_x.waitForWindow(launcher.processId(), QStringLiteral("^Keelstart$"), 0) == 0, 10000);
        QVERIFY(m_x.waitForWindow(launcher.processId(), QStringLiteral("^Anno 1503 Server Test$")) != 0);
        QVERIFY(!serverPortFree()); // the stalled test's socket holds it
    }
    QVERIFY(launcher.state() == QProcess::Running);

    const qint64 closedAtNs = realTimeNs();
    QVERIFY(byButton ? m_x.click(window, CLOSE_BUTTON.x(), CLOSE_BUTTON.y()) : m_x.requestClose(window));
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(waitForEnd(launcher, 1000), "the launcher is still running a second after the close");
    const qint64 endedAfterMs = clock.elapsed();
    const qint64 endedAtNs = realTimeNs();
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 0);
    qDebug("ended %lld ms after the close", endedAfterMs);

    if (peer) {
        // At most a tick that was due as the close came; none once it ended.
        QTest::qWait(1500);
        int after = 0;
        for (qint64 at : std::as_const(peer->stamps)) {
            after += at > closedAtNs;
            QVERIFY(at < endedAtNs);
        }
        QVERIFY2(after <= 1, qPrintable(QString::number(after)));
        peer.reset();
    }
    QVERIFY(serverPortFree());
    if (state.endsWith("slowly")) // closed by the launcher's end, not by a bound
        QTRY_COMPARE_WITH_TIMEOUT(m_server.streamsClosed(), streamsClosed + 1, 1000);
}

// The window stays in this process and its loop runs on: whatever ran ends
// at the close, and the application is told to end.
void TestClose::inProcess_data()
{
    QTest::addColumn<QString>("state");
    QTest::newRow("test running") << "test running";
    QTest::newRow("lookup pending") << "lookup pending";
}

void TestClose::inProcess()
{
    QFETCH(QString, state);

    // The peer takes 127.0.0.2:61503 first, so the launcher's queries leave
    // from a port the system chooses (the real program's rows check 61503).
    Sandbox sandbox;
    StampingPeer peer;
    QVERIFY(peer.bound());
    m_server.clearTargets();
    if (state == "test running")
        sandbox.writeUserReg(settings(client("127.0.0.2")));
    else
        sandbox.writeUserReg(settings(QStringLiteral("\"IpServerUrl\"=\"%1\"\n\"IpTimeout\"=dword:000007d0\n"
                                                     "\"GameType\"=dword:00000001\n\"ClientServer\"=dword:00000001\n")
                                          .arg(m_server.url("/never"))));
    Forms forms;
    TMainForm &f = *forms.main;
    QSignalSpy closed(&f, &TMainForm::Closed);
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    if (state == "test running") {
        keelstart::test::idle(f);
        f.btTestSrv->click();
        QTRY_VERIFY(peer.stamps.size() >= 2);
        QVERIFY(!srvTestForm->isHidden());
    } else {
        QTRY_COMPARE(m_server.targets(), QList<QByteArray>{"/never"});
        QVERIFY(f.webTimer->isActive());
    }
    const int heldClosed = m_server.heldClosed();

    f.btCancel->click();
    QCOMPARE(closed.count(), 1);
    QVERIFY(!f.isVisible());
    QVERIFY(!f.udpTimer->isActive());
    QVERIFY(!f.webTimer->isActive());
    QVERIFY(!f.myUdp);
    QVERIFY(srvTestForm->isHidden());
    const qsizetype sent = peer.stamps.size();
    // Longer than the time-out (2 s) and than two ticks: no query, no message.
    runLoop(2500);
    QCOMPARE(peer.stamps.size(), sent);
    QVERIFY(f.findChildren<TNMUDP *>().isEmpty()); // the component went, too
    QVERIFY(!QApplication::activeModalWidget());
    if (state == "lookup pending")
        QCOMPARE(m_server.heldClosed(), heldClosed + 1); // the fetch was abandoned
}

QTEST_MAIN(TestClose)
#include "tst_close.moc"
