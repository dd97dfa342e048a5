// The window's port status and the box "Port 61503 im Router freigeben",
// against Debian's miniupnpd in network namespaces of the test's own
// (support/routerlab.h): the window runs in the host's namespace, the echo
// page too, a player sends from the Internet side. Also the real launcher,
// started in the host's namespace on an X server of the test's own.

#include "uitest.h"

#include "net/portmapper.h"
#include "net/statusquery.h"

#include "support/gamestandin.h"
#include "support/httpserver.h"
#include "support/procinfo.h"
#include "support/routerlab.h"
#include "support/xdisplay.h"
#include "ui/radiogroup.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QNetworkDatagram>
#include <QUdpSocket>

using namespace keelstart;
using namespace keelstart::test;

Q_DECLARE_METATYPE(keelstart::RouterStatus)

namespace {

const QString PublicExtIp = QStringLiteral("84.12.3.4");

// The settings key with the address page at `url`, the values `values`, and
// the one installation "Gold" in `gold`.
QString settingsSection(const QString &url, const QString &values, const QString &gold = QStringLiteral("/nowhere/gold"))
{
    return QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n\"IpServerUrl\"=\"%1\"\n").arg(url)
           + values
           + QStringLiteral("\n[Software\\\\Wendmoor\\\\Keelstart\\\\Installations] 1700000000\n"
                            "\"Gold\"=\"%1\"\n")
                 .arg(gold);
}

const QString Server = QStringLiteral("\"GameType\"=dword:00000001\n\"ClientServer\"=dword:00000001\n");

// A stand-in for the router helper that waits (up to 20 s) for the launcher,
// its parent, to end, and then hands over to the real helper.
const char WaitingHelper[] = "#!/bin/sh\nlauncher=$PPID\nn=0\n"
                             "while kill -0 \"$launcher\" 2>/dev/null && [ $n -lt 400 ]; do /bin/sleep 0.05; n=$((n+1)); done\n"
                             "exec '" KEELSTART_ROUTER_HELPER "' \"$@\"\n";

} // namespace

class tst_Router : public QObject
{
    Q_OBJECT

    RouterLab m_lab{QStringLiteral("wr")};
    std::unique_ptr<HttpServer> m_echo;

    // The lab with `config`, this thread in the host's namespace, and an echo
    // page there that names `echo`.
    bool setUpLab(const RouterConfig &config, const QString &echo = PublicExtIp)
    {
        QString why;
        if (!m_lab.setUp(config, why)) {
            qWarning("%s", qPrintable(why));
            return false;
        }
        if (!m_lab.enter("host"))
            return false;
        m_echo = std::make_unique<HttpServer>();
        m_echo->setPage("/ip", httpResponse("200 OK", "text/html",
                                            "<html><body>Your IP: " + echo.toLatin1() + "</body></html>"));
        return m_echo->listen();
    }

    QByteArray routerRules()
    {
        return m_lab.run("router", QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("ruleset")});
    }

    // The real launcher, copied into `home`/bin with `helper` beside it as
    // its router helper, started in the host's namespace on `x` with the
    // values `values` and "Gold" chosen: a game in `home`/gold that records
    // its start in `home`/record. Its window, or 0 when it never showed.
    quint32 startFromHome(XDisplay &x, const QTemporaryDir &home, const QByteArray &helper, const QString &values,
                          QProcess &launcher)
    {
        const QString bin = home.filePath(QStringLiteral("bin"));
        const QString game = home.filePath(QStringLiteral("gold"));
        if (!QDir().mkpath(bin) || !QFile::copy(QStringLiteral(KEELSTART_EXE), bin + QStringLiteral("/keelstart"))
            || !writeFile(bin + QStringLiteral("/keelstart-router"), helper, ExecutableFile)
            || !writeFile(game + QStringLiteral("/1503Startup.exe"), RecorderScript, ExecutableFile))
            return 0;
        Sandbox::writeHive(home.path() + QStringLiteral("/config/keelstart/user.reg"),
                           settingsSection(m_echo->url("/ip"), values + QStringLiteral("\"LastInstallation\"=\"Gold\"\n"),
                                           game));
        QProcessEnvironment env = x.environment(home.path());
        env.remove(QStringLiteral("KEELSTART_ROUTER_HELPER")); // the helper beside the launcher
        env.insert(QStringLiteral("KEELSTART_RECORD"), home.filePath(QStringLiteral("record")));
        launcher.setProcessEnvironment(env);
        endsWithTest(launcher);
        launcher.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), m_lab.ns("host"),
                                              bin + QStringLiteral("/keelstart")});
        if (!launcher.waitForStarted())
            return 0;
        return x.waitForWindow(launcher.processId(), QStringLiteral("^Wendmoor's Keelstart"));
    }

    static bool waitForStatus(TMainForm &f, const QString &start, int ms = ROUTER_TIMEOUT_MS + 2000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!f.lbPortStatus->text().startsWith(start)) {
            if (clock.elapsed() > ms) {
                qWarning("status: %s", qPrintable(f.lbPortStatus->text()));
                return false;
            }
            QTest::qWait(20);
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        // The real helper, not the tests' stand-in: inside the namespaces the
        // router is ours.
        setRouterHelper(QStringLiteral(KEELSTART_ROUTER_HELPER));
    }

    void cleanup()
    {
        m_echo.reset();
        m_lab.enter(nullptr);
        m_lab.tearDown();
    }

    void verdict_data()
    {
        QTest::addColumn<QString>("wan");
        QTest::addColumn<QString>("extIp");
        QTest::addColumn<bool>("upnp");
        QTest::addColumn<bool>("daemon");
        QTest::addColumn<QString>("echo");
        QTest::addColumn<QString>("verdict");
        QTest::newRow("public, not mapped") << "203.0.113.1/24" << PublicExtIp << true << true << PublicExtIp
                                            << "Port 61503 ist nicht freigegeben.";
        QTest::newRow("shared address 100.64.1.2")
            << "100.64.1.2/10" << "" << true << true << PublicExtIp
            << "Der Router hat keine öffentliche Adresse: Mitspieler aus dem Internet erreichen diesen Rechner "
               "nicht, auch nicht mit Freigabe.";
        QTest::newRow("NAT-PMP only") << "203.0.113.1/24" << PublicExtIp << false << true << PublicExtIp
                                      << "Port 61503 ist nicht freigegeben.";
        QTest::newRow("double NAT") << "203.0.113.1/24" << PublicExtIp << true << true << "84.99.1.1"
                                    << "Port 61503 ist nicht freigegeben. Im Internet erscheint 84.99.1.1, nicht "
                                       "84.12.3.4: ein zweiter Router steht dazwischen (doppeltes NAT).";
        QTest::newRow("no router") << "203.0.113.1/24" << "" << true << false << PublicExtIp
                                   << "Kein Router mit UPnP oder NAT-PMP gefunden. Port 61503 (UDP) bitte im "
                                      "Router von Hand freigeben.";
    }

    // Every verdict is whole in the line's three lines, with the longest
    // addresses and reasons it can name, as laid out (nothing moves).
    void verdictFits_data()
    {
        QTest::addColumn<RouterStatus>("status");
        QTest::addColumn<QString>("echo");
        using P = RouterStatus::Protocol;
        using M = RouterStatus::Mapping;
        const QString router = QStringLiteral("192.168.178.254");
        const QString external = QStringLiteral("203.113.255.254");
        const QString echo = QStringLiteral("198.151.255.254");
        const QDateTime later = QDateTime(QDate::currentDate().addDays(7), QTime(23, 40));
        RouterStatus ours{P::NatPmp, router, external, M::Ours, {}, false, later, {}, false, {}};
        QTest::newRow("mapped, double NAT") << ours << echo;
        RouterStatus renewRefused = ours;
        renewRefused.protocol = P::Upnp;
        renewRefused.refusal = QStringLiteral("729 ConflictWithOtherMechanisms");
        QTest::newRow("mapped, refused, double NAT") << renewRefused << echo;
        RouterStatus refused{P::Upnp, router, external, M::None, {}, false, {}, QStringLiteral("606 Action not authorized"), false, {}};
        QTest::newRow("refused, double NAT") << refused << echo;
        RouterStatus offered = refused;
        offered.protocol = P::NatPmp;
        offered.refusal = QStringLiteral("er bietet nur Port 65535");
        QTest::newRow("another port offered, double NAT") << offered << echo;
        // Map never asks for a port that leads to another computer: no refusal.
        RouterStatus other{P::Upnp, router, external, M::Other, QStringLiteral("192.168.178.253:65535"), false, {},
                           {}, false, {}};
        QTest::newRow("another computer's, double NAT") << other << echo;
        RouterStatus foreign{P::Upnp, router, external, M::Foreign, {}, false, later, {}, false, {}};
        QTest::newRow("another program's, double NAT") << foreign << echo;
        RouterStatus off{P::NatPmp, router, {}, M::None, {}, false, {}, {}, true, {}};
        QTest::newRow("NAT-PMP switched off") << off << echo;
        RouterStatus shared{P::Upnp, router, QStringLiteral("100.127.255.254"), M::None, {}, false, {}, {}, false, {}};
        QTest::newRow("shared address") << shared << echo;
        RouterStatus missing;
        missing.failure = QStringLiteral("keelstart-router fehlt, bitte Keelstart neu installieren");
        QTest::newRow("helper missing") << missing << echo;
        QTest::newRow("no router") << RouterStatus() << echo;
    }

    void verdictFits()
    {
        QFETCH(RouterStatus, status);
        QFETCH(QString, echo);
        Sandbox sandbox;
        Forms forms;
        TMainForm &f = *forms.main;
        const QRect laidOut = f.lbPortStatus->geometry();
        f.lbPortStatus->setText(portStatusText(status, echo));
        QCOMPARE(f.lbPortStatus->geometry(), laidOut);
        QVERIFY2(f.lbPortStatus->heightForWidth(laidOut.width()) <= laidOut.height(),
                 qPrintable(QStringLiteral("%1 px for: %2")
                                .arg(f.lbPortStatus->heightForWidth(laidOut.width()))
                                .arg(f.lbPortStatus->text())));
    }

    // Choosing Server: the verdict within 5 s, while the window answers.
    void verdict()
    {
        if (!RouterLab::isRoot())
            QSKIP("needs root: the router runs in network namespaces the test makes");
        QFETCH(QString, wan);
        QFETCH(QString, extIp);
        QFETCH(bool, upnp);
        QFETCH(bool, daemon);
        QFETCH(QString, echo);
        QFETCH(QString, verdict);
        RouterConfig config;
        config.wan = wan;
        config.inet = wan.startsWith(QLatin1String("100.")) ? QStringLiteral("100.64.0.1/10")
                                                           : QStringLiteral("203.0.113.2/24");
        config.extIp = extIp;
        config.upnp = upnp;
        config.daemon = daemon;
        QVERIFY(setUpLab(config, echo));
        // A VPN's interface on the host: the way in behind a shared address.
        for (const QStringList &step : {QStringList{"tuntap", "add", "dev", "tun7", "mode", "tun"},
                                        QStringList{"addr", "add", "10.9.0.6/24", "dev", "tun7"},
                                        QStringList{"link", "set", "tun7", "up"}})
            QVERIFY(!m_lab.run("host", QStringLiteral("ip"), step).isNull());

        Sandbox sandbox;
        sandbox.writeUserReg(settingsSection(
            m_echo->url("/ip"), QStringLiteral("\"GameType\"=dword:00000001\n\"ClientServer\"=dword:00000000\n")));
        Forms forms;
        TMainForm &f = *forms.main;
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));

        // The player chooses Server; meanwhile the window's loop goes on: the
        // longest gap between two ticks of a 10 ms timer is what a click
        // would wait at most.
        QElapsedTimer clock, gap;
        qint64 slowest = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, &tick, [&] { slowest = std::max(slowest, gap.restart()); });
        clock.start();
        f.rgClientServer->item(1)->click();
        gap.start();
        tick.start(10);
        QVERIFY(f.portStatus->running());
        QCOMPARE(f.lbPortStatus->text(), QStringLiteral("Router wird gefragt ..."));
        while (f.portStatus->running() && clock.elapsed() < ROUTER_TIMEOUT_MS + 2000)
            QTest::qWait(20);
        tick.stop();
        const qint64 took = clock.elapsed();
        QVERIFY2(waitForStatus(f, verdict, 3000), qPrintable(f.lbPortStatus->text()));
        QTRY_COMPARE_WITH_TIMEOUT(f.edServerInetAddr->text(), echo, 8000);
        QCOMPARE(f.lbPortStatus->text(), verdict);
        QVERIFY2(took < ROUTER_TIMEOUT_MS + 300, qPrintable(QString::number(took)));
        QVERIFY2(slowest < 200, qPrintable(QString::number(slowest)));
        QVERIFY(f.lbPortStatus->isVisible() && f.lbPortStatus->isEnabled());
        QCOMPARE(f.lbPortStatus->toolTip(), QStringLiteral("VPN-Adressen dieses Rechners:\ntun7: 10.9.0.6"));
        QVERIFY(!routerRules().contains("dnat"));   // nothing mapped without the box
        QCOMPARE(storedInteger(QStringLiteral("MapPort")), QStringLiteral("-")); // nothing written
    }

    // A tick maps the port to this computer: a player on the Internet reaches
    // the game's server through it; the setting survives a restart and the
    // mapping comes back; an untick removes it.
    void tickRestartUntick()
    {
        if (!RouterLab::isRoot())
            QSKIP("needs root: the router runs in network namespaces the test makes");
        RouterConfig config;
        config.extIp = PublicExtIp;
        QVERIFY(setUpLab(config));
        Sandbox sandbox;
        sandbox.writeUserReg(settingsSection(m_echo->url("/ip"), Server));

        // A stand-in 1503 server on the host answers the status query; the
        // player sends it to the router's Internet side.
        QUdpSocket server;
        QVERIFY(server.bind(QHostAddress::AnyIPv4, SERVER_PORT));
        connect(&server, &QUdpSocket::readyRead, &server, [&server] {
            while (server.hasPendingDatagrams()) {
                const QNetworkDatagram query = server.receiveDatagram();
                if (query.data() != QByteArray(reinterpret_cast<const char *>(STATUS_QUERY.data()), 26))
                    continue;
                QByteArray reply(64, '\0');
                reply.replace(10, 4, "1.04");
                reply[58] = 'A';
                server.writeDatagram(reply, query.senderAddress(), quint16(query.senderPort()));
            }
        });
        // Each try from a new port: the router's connection tracking would
        // keep a first, unmapped try's verdict for the later ones.
        const auto playerReachesServer = [this] {
            QUdpSocket player;
            m_lab.inside("inet", [&] { player.bind(QHostAddress::AnyIPv4, 0); }, "host");
            player.writeDatagram(reinterpret_cast<const char *>(STATUS_QUERY.data()), 26,
                                 QHostAddress(QStringLiteral("203.0.113.1")), SERVER_PORT);
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < 1500) {
                QTest::qWait(20);
                if (!player.hasPendingDatagrams())
                    continue;
                const auto reply = ParseStatusReply(player.receiveDatagram().data());
                return reply && reply->version == "1.04" && reply->sessionName == "A";
            }
            return false;
        };

        {
            Forms forms;
            TMainForm &f = *forms.main;
            f.show();
            QVERIFY(QTest::qWaitForWindowExposed(&f));
            QVERIFY(!f.cbMapPort->isChecked());
            QVERIFY(waitForStatus(f, QStringLiteral("Port 61503 ist nicht freigegeben.")));
            QVERIFY(!playerReachesServer());

            QTest::mouseClick(f.cbMapPort, Qt::LeftButton, {}, QPoint(6, 8));
            QVERIFY(f.cbMapPort->isChecked());
            QCOMPARE(storedInteger(QStringLiteral("MapPort")), QStringLiteral("1"));
            QVERIFY(waitForStatus(f, QStringLiteral("Port 61503 ist freigegeben (UPnP, Router 10.77.0.1, bis ")));
            QVERIFY2(routerRules().contains("dnat ip to 10.77.0.2:61503"), routerRules().constData());
            const QByteArray listed = m_lab.run("host", QStringLiteral("upnpc"), {QStringLiteral("-l")});
            QVERIFY2(listed.contains("UDP 61503->10.77.0.2:61503") && listed.contains("'Keelstart Anno 1503'"),
                     listed.constData());
            QVERIFY(playerReachesServer());
        }

        // The lease ran out or the router forgot it; the next start maps again.
        QVERIFY(!m_lab.run("host", QStringLiteral("upnpc"),
                           {QStringLiteral("-d"), QStringLiteral("61503"), QStringLiteral("UDP")})
                     .isNull());
        QVERIFY(!routerRules().contains("dnat"));
        {
            Forms forms;
            TMainForm &f = *forms.main;
            QVERIFY(f.cbMapPort->isChecked());
            QVERIFY(f.portStatus->running()); // asked while the window was made
            f.show();
            QVERIFY(waitForStatus(f, QStringLiteral("Port 61503 ist freigegeben (UPnP, Router 10.77.0.1, bis ")));
            QVERIFY(routerRules().contains("dnat ip to 10.77.0.2:61503"));
            QVERIFY(playerReachesServer());

            QTest::mouseClick(f.cbMapPort, Qt::LeftButton, {}, QPoint(6, 8));
            QVERIFY(!f.cbMapPort->isChecked());
            QCOMPARE(storedInteger(QStringLiteral("MapPort")), QStringLiteral("0"));
            QVERIFY(waitForStatus(f, QStringLiteral("Port 61503 ist nicht freigegeben.")));
            QVERIFY2(!routerRules().contains("dnat"), routerRules().constData());
            QVERIFY(!playerReachesServer());
        }
    }

    // Leaving the Server role, or closing, ends a discovery at once.
    void leavingEndsDiscovery()
    {
        if (!RouterLab::isRoot())
            QSKIP("needs root: the router runs in network namespaces the test makes");
        RouterConfig config;
        config.daemon = false; // nobody answers: the discovery runs its full time
        QVERIFY(setUpLab(config));
        Sandbox sandbox;
        sandbox.writeUserReg(settingsSection(m_echo->url("/ip"), Server));
        Forms forms;
        TMainForm &f = *forms.main;
        f.show();
        QVERIFY(f.portStatus->running());
        QVERIFY(!childProcesses().isEmpty());
        f.rgClientServer->item(0)->click();
        QVERIFY(!f.portStatus->running());
        QVERIFY2(childProcesses().isEmpty(), qPrintable(childProcesses().join(u' ')));
        QCOMPARE(f.lbPortStatus->text(), QString());

        f.rgClientServer->item(1)->click();
        QVERIFY(f.portStatus->running());
        f.rgGameType->item(0)->click(); // Singleplayer
        QVERIFY2(childProcesses().isEmpty(), qPrintable(childProcesses().join(u' ')));
        f.rgGameType->item(1)->click();
        QVERIFY(f.portStatus->running());
        f.close();
        QVERIFY2(childProcesses().isEmpty(), qPrintable(childProcesses().join(u' ')));
        // Nothing reports after the close.
        const QString closed = f.lbPortStatus->text();
        QTest::qWait(ROUTER_TIMEOUT_MS + 300);
        QCOMPARE(f.lbPortStatus->text(), closed);
    }

    // The real launcher in the host's namespace: MapPort restored at start-up
    // maps the port; closing it leaves nothing running.
    void realLauncher()
    {
        if (!RouterLab::isRoot())
            QSKIP("needs root: the router runs in network namespaces the test makes");
        XDisplay x;
        QString why;
        if (!x.start(why))
            QSKIP(qPrintable(why));
        RouterConfig config;
        config.extIp = PublicExtIp;
        QVERIFY(setUpLab(config));
        QTemporaryDir home;
        QProcessEnvironment env = x.environment(home.path());
        env.remove(QStringLiteral("KEELSTART_ROUTER_HELPER")); // the helper beside the launcher
        Sandbox::writeHive(home.path() + QStringLiteral("/config/keelstart/user.reg"),
                           settingsSection(m_echo->url("/ip"), Server + QStringLiteral("\"MapPort\"=dword:00000001\n")));
        QProcess launcher;
        launcher.setProcessEnvironment(env);
        endsWithTest(launcher);
        launcher.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), m_lab.ns("host"),
                                              QStringLiteral(KEELSTART_EXE)});
        QVERIFY(launcher.waitForStarted());
        const quint32 window = x.waitForWindow(launcher.processId(), QStringLiteral("^Wendmoor's Keelstart"));
        QVERIFY(window);
        QTRY_VERIFY_WITH_TIMEOUT(routerRules().contains("dnat ip to 10.77.0.2:61503"), ROUTER_TIMEOUT_MS + 2000);
        QVERIFY(x.requestClose(window));
        QVERIFY(waitForEnd(launcher, 5000));
        QCOMPARE(launcher.exitCode(), 0);
        // The mapping outlives the launcher, as the game needs it to.
        QVERIFY(routerRules().contains("dnat ip to 10.77.0.2:61503"));
    }

    // A tick keeps its promise: Start soon after the tick (or after the
    // window restored it), or closing the window, leaves the mapping made,
    // for 6 hours, although the launcher ends first. The real launcher runs from a folder of its own,
    // where a stand-in helper beside it waits a second before it hands over
    // to the real one, so that Start always comes while the job is under way.
    void startDuringMapping_data()
    {
        QTest::addColumn<bool>("restored");
        QTest::addColumn<bool>("start"); // else the window is closed
        QTest::newRow("tick, Start 0.5 s later") << false << true;
        QTest::newRow("restored tick, Start 0.5 s after the window") << true << true;
        QTest::newRow("tick, closed 0.5 s later") << false << false;
    }

    void startDuringMapping()
    {
        if (!RouterLab::isRoot())
            QSKIP("needs root: the router runs in network namespaces the test makes");
        QFETCH(bool, restored);
        QFETCH(bool, start);
        XDisplay x;
        QString why;
        if (!x.start(why))
            QSKIP(qPrintable(why));
        RouterConfig config;
        config.extIp = PublicExtIp;
        QVERIFY(setUpLab(config));

        QTemporaryDir home;
        const QString record = home.filePath(QStringLiteral("record"));
        QProcess launcher;
        const quint32 window = startFromHome(
            x, home, WaitingHelper, Server + (restored ? QStringLiteral("\"MapPort\"=dword:00000001\n") : QString()),
            launcher);
        QVERIFY(window);
        QElapsedTimer clock;
        if (!restored) {
            // The box: gbServerAddr at (24, 248), cbMapPort at (16, 125) in it.
            QVERIFY(x.click(window, 24 + 16 + 6, 248 + 125 + 8));
            clock.start();
            QTest::qWait(500);
        } else {
            // The stand-in keeps the job under way until the launcher ends,
            // so a moment for the window to take the keyboard changes nothing.
            clock.start();
            QTest::qWait(500);
        }
        // Return is Start, once the address page has answered (this loop
        // serves it).
        QTRY_VERIFY_WITH_TIMEOUT(m_echo->targets().contains("/ip"), 10000);
        if (!start)
            QVERIFY(x.requestClose(window));
        while (start && launcher.state() != QProcess::NotRunning && clock.elapsed() < 10000) {
            x.key(window, QStringLiteral("Return"));
            QTest::qWait(100); // the echo page is served from this loop
        }
        QVERIFY(waitForEnd(launcher, 5000));
        QCOMPARE(launcher.exitCode(), 0);
        if (start)
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 5000); // the game ran
        else
            QVERIFY(!QFileInfo::exists(record));

        // The job finishes on its own: the mapping is there, for 6 hours.
        QByteArray listed;
        const QByteArray entry = "UDP 61503->10.77.0.2:61503 'Keelstart Anno 1503' '' ";
        QTRY_VERIFY_WITH_TIMEOUT(
            (listed = m_lab.run("host", QStringLiteral("upnpc"), {QStringLiteral("-l")})).contains(entry),
            ROUTER_TIMEOUT_MS + 2000);
        const qint64 lease = listed.mid(listed.indexOf(entry) + entry.size()).split('\n').value(0).trimmed().toLongLong();
        QVERIFY2(lease > MAP_LEASE_SECONDS - 60 && lease <= MAP_LEASE_SECONDS, listed.constData());
        QVERIFY(routerRules().contains("dnat ip to 10.77.0.2:61503"));
    }

    // A query is no promise: Start ends it at once, and nothing is mapped.
    // The stand-in helper would hand over to the real one once the launcher
    // has ended.
    void startEndsQuery()
    {
        if (!RouterLab::isRoot())
            QSKIP("needs root: the router runs in network namespaces the test makes");
        XDisplay x;
        QString why;
        if (!x.start(why))
            QSKIP(qPrintable(why));
        RouterConfig config;
        config.extIp = PublicExtIp;
        QVERIFY(setUpLab(config));
        QTemporaryDir home;
        const QString handedOver = home.filePath(QStringLiteral("handed-over"));
        QProcess launcher;
        const quint32 window = startFromHome(
            x, home, QByteArray(WaitingHelper).replace("exec ", ": > '" + QFile::encodeName(handedOver) + "'\nexec "),
            Server, launcher);
        QVERIFY(window);
        QElapsedTimer clock;
        clock.start();
        QTRY_VERIFY_WITH_TIMEOUT(m_echo->targets().contains("/ip"), 10000); // Start waits for the page
        while (launcher.state() != QProcess::NotRunning && clock.elapsed() < 10000) {
            x.key(window, QStringLiteral("Return"));
            QTest::qWait(100); // the echo page is served from this loop
        }
        QVERIFY(waitForEnd(launcher, 5000));
        QCOMPARE(launcher.exitCode(), 0);
        // Start ended the question at once: the stand-in never handed over.
        QTest::qWait(1000);
        QVERIFY(!QFileInfo::exists(handedOver));
        QTest::qWait(ROUTER_TIMEOUT_MS);
        QVERIFY(!routerRules().contains("dnat")); // nothing was mapped
    }
};

QTEST_MAIN(tst_Router)
#include "tst_router.moc"
