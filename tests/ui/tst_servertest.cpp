// The server test: the enable rule of Test Server, and whole test runs of the
// real window against a real UDP peer on this machine.
//
// Where the peer lives. The launcher binds port 61503 on every local IPv4
// address without address-sharing flags, and Linux lets no other socket bind
// 61503 on any single address (127.0.0.2 included) next to such a wildcard
// bind, in either order, unless both sockets set SO_REUSEADDR. A network
// namespace would need root. So most tests let the peer take 127.0.0.2:61503
// first: the launcher's own bind then fails unreported and its queries leave
// from a port the system chooses, to which the peer replies. That is the
// launcher's "port already in use" course and runs every handler as a normal
// test does; the peer sees and counts every query. One test covers the normal
// course, with the launcher holding 61503 itself: nobody can listen beside it
// then, so its queries to 127.0.0.2 come back to its own socket (and are
// ignored as 26-byte datagrams from 127.0.0.1), and a socket on 127.0.0.2 with
// a port of its own sends the reply to 127.0.0.1:61503.
//
// Port 61503 is this file's alone; the tests of one program run one after
// the other. IpServerUrl points at a closed port on loopback, and the role is
// Client, so no lookup is made at all.

#include "uitest.h"

#include "support/stampingpeer.h"

#include "net/statusquery.h"
#include "platform/net/udp.h"
#include "ui/actionlist.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/radiogroup.h"
#include "ui/timer.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace keelstart;
// Named one by one, so that helpers added to the shared fixture later cannot
// clash with this file's own.
using keelstart::test::acceptNextBox;
using keelstart::test::Forms;
using keelstart::test::idle;
using keelstart::test::runLoop;
using keelstart::test::Sandbox;
using keelstart::test::realTimeNs;
using keelstart::test::SeenBox;
using keelstart::test::StampingPeer;
using keelstart::test::verifyTestEnded;
using keelstart::test::whenModal;

namespace {

QHostAddress peerAddress()
{
    return QHostAddress(QStringLiteral("127.0.0.2"));
}

QByteArray queryBytes()
{
    return QByteArray(reinterpret_cast<const char *>(STATUS_QUERY.data()), int(STATUS_QUERY.size()));
}

// A status reply as a game server lays it out: ten bytes nobody reads, the
// version text with its zero byte, filler up to offset 58 (non-zero, so that
// reading it would show), the session name in 16-bit little-endian units with
// a zero unit at its end, then zero bytes up to `length` if that is longer.
QByteArray statusReply(const QByteArray &version, const QString &session, int length = 0)
{
    QByteArray d(10, '\x5a');
    d += version;
    d += '\0';
    if (d.size() < 58)
        d.append(58 - d.size(), '\x11');
    for (QChar c : session) {
        d += char(c.unicode() & 0xFF);
        d += char(c.unicode() >> 8);
    }
    d += QByteArray(2, '\0');
    if (length > d.size())
        d.append(length - d.size(), '\0');
    return d;
}

// Version bytes in the game's code page: E4 is "ä", and 80 is "€" in
// Windows-1252 (a control character in Latin-1).
const QByteArray VERSION = QByteArrayLiteral("1.04-K\xE4se\x80");
const QString VERSION_SHOWN = QStringLiteral("1.04-K\u00E4se\u20AC");
const QString SESSION = QStringLiteral("Spiel f\u00FCr J\u00F6rg");
const QString READY = QStringLiteral("Der 1503-Server ist bereit!\nVersion: ") + VERSION_SHOWN
                      + QStringLiteral("\nName der Session: ") + SESSION;
const QString NO_ANSWER = QStringLiteral("Der 1503-Server antwortet nicht.");

// Multiplayer, role Client, one installation chosen, the typed address stored.
void writeSettings(Sandbox &sandbox, const QString &address)
{
    sandbox.writeUserReg(QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n"
                                        "\"IpServerUrl\"=\"http://127.0.0.1:9/x\"\n"
                                        "\"GameType\"=dword:00000001\n"
                                        "\"ClientServer\"=dword:00000000\n"
                                        "\"ClientServerAddr\"=\"%1\"\n"
                                        "\"LastInstallation\"=\"Gold\"\n"
                                        "\n[Software\\\\Wendmoor\\\\Keelstart\\\\Installations] 1700000000\n"
                                        "\"Gold\"=\"/nowhere/gold\"\n")
                             .arg(address));
}

// A game server stand-in on 127.0.0.2:61503. Records every query with the
// time it came; `onQuery` may answer it.
class Peer : public QObject
{
public:
    struct Datagram
    {
        QByteArray data;
        QHostAddress from;
        quint16 port = 0;
        qint64 atMs = 0;
    };

    Peer()
    {
        m_clock.start();
        connect(&m_socket, &QUdpSocket::readyRead, this, &Peer::readPending);
        m_control.bind(QHostAddress(QHostAddress::LocalHost), 0);
    }

    // The peer asks for address sharing: a launcher that wrongly asked for it
    // too would then get 61503 beside it, and its queries would come from there.
    bool bind()
    {
        return m_socket.bind(peerAddress(), SERVER_PORT,
                             QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
    }

    // Sends from the peer's own address and port.
    void reply(const Datagram &to, const QByteArray &data) { m_socket.writeDatagram(data, to.from, to.port); }

    // Returns once everything sent to the peer before now has been handled:
    // a marker from another socket comes after it, as loopback keeps order.
    void sync()
    {
        m_markerSeen = false;
        m_control.writeDatagram("marker", peerAddress(), SERVER_PORT);
        QTRY_VERIFY_WITH_TIMEOUT(m_markerSeen, 5000);
    }

    QList<Datagram> queries;
    std::function<void(const Datagram &)> onQuery;

private:
    void readPending()
    {
        while (m_socket.hasPendingDatagrams()) {
            const QNetworkDatagram d = m_socket.receiveDatagram();
            if (d.senderPort() == m_control.localPort() && d.data() == "marker") {
                m_markerSeen = true;
                continue;
            }
            const Datagram q{d.data(), d.senderAddress(), quint16(d.senderPort()), m_clock.elapsed()};
            queries.append(q);
            if (onQuery)
                onQuery(q);
        }
    }

    QUdpSocket m_socket;
    QUdpSocket m_control;
    QElapsedTimer m_clock;
    bool m_markerSeen = false;
};

// What the window shows of a test at one moment.
struct TestState
{
    bool dialogShown = false;
    int bar = -1;
    bool timerRunning = false;
    int tag = -1;
    Qt::CursorShape cursor = Qt::ArrowCursor;
    bool udpSet = false;
};

TestState stateOf(const TMainForm &f)
{
    return {!srvTestForm->isHidden(), srvTestForm->progBar->value(), f.udpTimer->isActive(),
            f.udpTimer->Tag, ScreenCursor(), f.myUdp != nullptr};
}

// A message box as it was when it opened, with the window's state then.
struct BoxSeen
{
    QString text;
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    TestState state;
    int queries = -1;
};

// Notes the next modal box, the state of the test and the number of queries
// the peer (if any) has seen, then closes the box with OK.
void recordNextBox(TMainForm &f, const Peer *peer, std::shared_ptr<BoxSeen> seen, int timeoutMs = 20000)
{
    whenModal(
        [&f, peer, seen](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            seen->state = stateOf(f);
            seen->queries = peer ? int(peer->queries.size()) : -1;
            if (!box) {
                seen->text = QStringLiteral("<no message box>");
                w->close();
                return;
            }
            seen->text = box->text();
            seen->title = box->windowTitle();
            seen->icon = box->icon();
            box->button(QMessageBox::Ok)->click();
        },
        timeoutMs);
}

// Answers the next modal box other than `except`, polling like whenModal.
void whenOtherModal(QWidget *except, std::function<void(QWidget *)> answer)
{
    auto *timer = new QTimer(&keelstart::test::answerers());
    QObject::connect(timer, &QTimer::timeout, [timer, except, answer] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal && modal != except && modal->isVisible()) {
            timer->stop();
            timer->deleteLater();
            answer(modal);
        }
    });
    timer->start(10);
}

bool noComponentLeft(const TMainForm &f)
{
    return f.findChildren<TNMUDP *>().isEmpty();
}

void showWindow(TMainForm &f)
{
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    idle(f);
    QVERIFY(f.acTestSrv->enabled());
    QVERIFY(f.btTestSrv->isEnabled());
}

struct Event
{
    int numberBytes;
    QString fromIP;
    int port;
};

// Every data-received event of the current test's component.
void recordEvents(TMainForm &f, QList<Event> &events)
{
    QVERIFY(f.myUdp);
    QObject::connect(f.myUdp, &TNMUDP::DataReceived, &f,
                     [&events](TNMUDP *, int numberBytes, const QString &fromIP, int port) {
                         events.append({numberBytes, fromIP, port});
                     });
}

// A resolver that takes 1.5 s for its first two lookups, as a slow DNS server
// does, and finds every name at the peer's address.
std::atomic<int> g_lookups{0};
std::optional<quint32> slowLookup(const QByteArray &)
{
    if (++g_lookups <= 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return peerAddress().toIPv4Address();
}

} // namespace

class TestServerTest : public QObject
{
    Q_OBJECT

private slots:
    void enableRule_data();
    void enableRule();
    void replyToThirdQuery();
    void longVersionWraps();
    void noReplyAfterJunk();
    void ticksKeepTheirSecond();
    void replyWhileFailureMessageOpen();
    void errorWhileStarting_data();
    void errorWhileStarting();
    void typedAddressChangedDuringTest();
    void launcherHoldsThePortTwice();
    void slowHostLookup();
    void floodKeepsTicksApart();

    void cleanup();
};

void TestServerTest::cleanup()
{
    verifyTestEnded();
}

void TestServerTest::enableRule_data()
{
    QTest::addColumn<bool>("installation");
    QTest::addColumn<int>("gameType");
    QTest::addColumn<bool>("testRunning");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("lan");
    QTest::addColumn<QString>("inet");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("address") << true << 1 << false << "127.0.0.2" << "" << "" << true;
    QTest::newRow("no installation") << false << 1 << false << "127.0.0.2" << "" << "" << false;
    QTest::newRow("test running") << true << 1 << true << "127.0.0.2" << "" << "" << false;
    QTest::newRow("equals LAN") << true << 1 << false << "192.168.1.5" << "192.168.1.5" << "84.1.2.3" << false;
    QTest::newRow("equals Internet") << true << 1 << false << "84.1.2.3" << "192.168.1.5" << "84.1.2.3" << false;
    QTest::newRow("LAN in other case") << true << 1 << false << "srv-1.2.3.4" << "SRV-1.2.3.4" << "" << true;
    QTest::newRow("Internet in other case") << true << 1 << false << "Srv-1.2.3.4" << "" << "srv-1.2.3.4" << true;
    QTest::newRow("LAN plus a blank") << true << 1 << false << "192.168.1.5 " << "192.168.1.5" << "" << true;
    QTest::newRow("Internet after a blank") << true << 1 << false << " 84.1.2.3" << "" << "84.1.2.3" << true;
    QTest::newRow("empty, boxes empty") << true << 1 << false << "" << "" << "" << false;
    QTest::newRow("empty, boxes filled") << true << 1 << false << "" << "192.168.1.5" << "84.1.2.3" << false;
    QTest::newRow("with a port") << true << 1 << false << "1.2.3.4:61503" << "" << "" << true;
    QTest::newRow("inside text") << true << 1 << false << "server at 10.0.0.1 please" << "" << "" << true;
    QTest::newRow("three runs") << true << 1 << false << "1.2.3" << "" << "" << false;
    QTest::newRow("host name") << true << 1 << false << "localhost" << "" << "" << false;
    QTest::newRow("not ASCII digits") << true << 1 << false << "\uFF11.\uFF12.\uFF13.\uFF14" << "" << "" << false;
    QTest::newRow("singleplayer") << true << 0 << false << "127.0.0.2" << "" << "" << true;
    // The first failing condition decides; every row above fails one only.
    QTest::newRow("all fail") << false << 1 << true << "" << "" << "" << false;
}

void TestServerTest::enableRule()
{
    QFETCH(bool, installation);
    QFETCH(int, gameType);
    QFETCH(bool, testRunning);
    QFETCH(QString, typed);
    QFETCH(QString, lan);
    QFETCH(QString, inet);
    QFETCH(bool, enabled);

    Sandbox sandbox;
    writeSettings(sandbox, QString());
    Forms forms;
    TMainForm &f = *forms.main;
    QCOMPARE(f.cbInstallation->currentIndex(), 0);

    if (!installation)
        f.cbInstallation->setCurrentIndex(-1);
    f.rgGameType->setItemIndex(gameType);
    if (testRunning)
        f.udpTimer->start(60000);
    f.edClientServerAddr->setText(typed);
    f.edServerLanAddr->setText(lan);
    f.edServerInetAddr->setText(inet);

    // From the opposite state, so that the update has to decide.
    f.acTestSrv->setEnabled(!enabled);
    f.acTestSrv->update();
    QCOMPARE(f.acTestSrv->enabled(), enabled);
    QCOMPARE(f.btTestSrv->isEnabled(), enabled && gameType == 1);
    f.udpTimer->stop();
}

// A reply of 2048 bytes whose version has no zero byte and no blank: 2038
// characters (and a session name read from the same bytes) that the box
// wraps, no larger than the screen, and shows whole.
void TestServerTest::longVersionWraps()
{
    Sandbox sandbox;
    writeSettings(sandbox, QStringLiteral("127.0.0.2"));
    Peer peer;
    QVERIFY2(peer.bind(), "127.0.0.2:61503 is taken");
    const QByteArray reply = QByteArray(10, '\x5a') + QByteArray(2038, 'v');
    peer.onQuery = [&](const Peer::Datagram &q) { peer.reply(q, reply); };

    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);
    QString text;
    QRect box;
    whenModal(
        [&](QWidget *w) {
            auto *message = qobject_cast<QMessageBox *>(w);
            if (!message) {
                w->close();
                return;
            }
            text = message->text();
            box = message->frameGeometry();
            message->button(QMessageBox::Ok)->click();
        },
        20000);
    f.btTestSrv->click();
    QTRY_VERIFY_WITH_TIMEOUT(!text.isEmpty(), 20000);

    const QRect screen = f.screen()->availableGeometry();
    qInfo("box %d x %d on a screen of %d x %d", box.width(), box.height(), screen.width(), screen.height());
    QVERIFY2(box.width() <= screen.width(), qPrintable(QString::number(box.width())));
    QVERIFY2(box.height() <= screen.height(), qPrintable(QString::number(box.height())));
    QVERIFY(text.contains(QChar(0x200B))); // where it may wrap
    QCOMPARE(text.remove(QChar(0x200B)),
             QStringLiteral("Der 1503-Server ist bereit!\nVersion: ") + QString(2038, u'v')
                 + QStringLiteral("\nName der Session: ") + QString((2048 - 58) / 2, u'v')); // its units' low bytes
}

void TestServerTest::replyToThirdQuery()
{
    Sandbox sandbox;
    writeSettings(sandbox, QStringLiteral("127.0.0.2"));
    Peer peer;
    QVERIFY2(peer.bind(), "127.0.0.2:61503 is taken");
    // The reply is 2048 bytes long, the most a datagram may have.
    const QByteArray reply = statusReply(VERSION, SESSION, 2048);
    QCOMPARE(reply.size(), 2048);
    peer.onQuery = [&](const Peer::Datagram &q) {
        if (peer.queries.size() == 3)
            peer.reply(q, reply);
    };

    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);

    auto ready = std::make_shared<BoxSeen>();
    recordNextBox(f, &peer, ready);
    f.btTestSrv->click();
    const TestState started = stateOf(f);
    QVERIFY(started.dialogShown);
    QCOMPARE(started.bar, 1);
    QVERIFY(started.timerRunning);
    QCOMPARE(started.tag, 1);
    QCOMPARE(started.cursor, Qt::WaitCursor);
    QVERIFY(started.udpSet);
    QCOMPARE(f.udpTimer->interval(), 1000);
    // Executed again before any idle time, the action checks its rule first
    // and starts nothing.
    TNMUDP *const running = f.myUdp;
    f.acTestSrv->execute();
    QCOMPARE(f.myUdp, running);
    QCOMPARE(f.udpTimer->Tag, 1);
    // The button is off as soon as the window next idles.
    idle(f);
    QVERIFY(!f.acTestSrv->enabled() && !f.btTestSrv->isEnabled());

    QTRY_VERIFY_WITH_TIMEOUT(!ready->text.isEmpty(), 10000);
    QCOMPARE(ready->text, READY);
    QCOMPARE(ready->title, QStringLiteral("Keelstart"));
    QCOMPARE(ready->icon, QMessageBox::NoIcon);
    // By the time the message shows, the test is over.
    QVERIFY(!ready->state.dialogShown);
    QVERIFY(!ready->state.timerRunning);
    QCOMPARE(ready->state.cursor, Qt::ArrowCursor);
    QVERIFY(!ready->state.udpSet);
    QCOMPARE(ready->state.bar, 3);

    // No fourth query follows, not even after the next tick would have come.
    runLoop(1300);
    peer.sync();
    QCOMPARE(peer.queries.size(), 3);
    for (const Peer::Datagram &q : std::as_const(peer.queries)) {
        QCOMPARE(q.data, queryBytes());
        QCOMPARE(q.from, QHostAddress(QHostAddress::LocalHost));
        // The peer holds 61503 on 127.0.0.2, so the launcher sent from another.
        QVERIFY(q.port != SERVER_PORT);
        QCOMPARE(q.port, peer.queries.first().port);
    }
    QVERIFY(srvTestForm->isHidden());
    QVERIFY(f.myUdp == nullptr);
    QVERIFY(noComponentLeft(f));
    idle(f);
    QVERIFY(f.acTestSrv->enabled());
    QVERIFY(f.btTestSrv->isEnabled());
}

void TestServerTest::noReplyAfterJunk()
{
    Sandbox sandbox;
    writeSettings(sandbox, QStringLiteral("127.0.0.2"));
    Peer peer;
    QVERIFY2(peer.bind(), "127.0.0.2:61503 is taken");
    QUdpSocket stranger;
    QVERIFY(stranger.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0));

    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);

    // Every query gets an answer that must not count as one: a copy of the
    // query (26 bytes), an empty datagram, a reply that is one byte too long
    // (were it cut to 2048 bytes it would read as a good reply), and a good
    // reply from another address. Each query also notes the bar and Tag.
    QList<QPair<int, int>> course;
    peer.onQuery = [&](const Peer::Datagram &q) {
        course.append({srvTestForm->progBar->value(), f.udpTimer->Tag});
        peer.reply(q, q.data);
        peer.reply(q, QByteArray());
        peer.reply(q, statusReply(VERSION, SESSION, TNMUDP::MaxDatagram + 1));
        stranger.writeDatagram(statusReply(VERSION, SESSION), q.from, q.port);
    };

    auto failed = std::make_shared<BoxSeen>();
    recordNextBox(f, &peer, failed);
    QList<Event> events;
    QElapsedTimer clock;
    clock.start();
    f.btTestSrv->click();
    recordEvents(f, events);
    QTRY_VERIFY_WITH_TIMEOUT(!failed->text.isEmpty(), 20000);
    const qint64 failedAfterMs = clock.elapsed();

    QCOMPARE(failed->text, NO_ANSWER);
    QCOMPARE(failed->title, QStringLiteral("Keelstart"));
    QCOMPARE(failed->icon, QMessageBox::NoIcon);
    // The message came on the sixth tick: six queries, a full bar, the
    // dialog still up, the component released only after the message.
    QCOMPARE(failed->queries, 6);
    QCOMPARE(failed->state.bar, 7);
    QVERIFY(failed->state.dialogShown);
    QVERIFY(!failed->state.timerRunning);
    QCOMPARE(failed->state.cursor, Qt::ArrowCursor);
    QVERIFY(failed->state.udpSet);
    QVERIFY2(failedAfterMs >= 5500, qPrintable(QString::number(failedAfterMs)));

    const QList<QPair<int, int>> expectedCourse{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}};
    QCOMPARE(course, expectedCourse);
    // About a second apart (a coarse timer may fire a little early; a busy
    // machine may make it late).
    for (qsizetype i = 1; i < peer.queries.size(); ++i) {
        const qint64 gap = peer.queries[i].atMs - peer.queries[i - 1].atMs;
        QVERIFY2(gap >= 800 && gap <= 3000, qPrintable(QString::number(gap)));
    }

    // The junk did reach the launcher, and was passed over.
    int copies = 0, empty = 0, tooLong = 0, foreign = 0;
    for (const Event &e : std::as_const(events)) {
        if (e.fromIP == "127.0.0.3" && e.numberBytes == statusReply(VERSION, SESSION).size())
            ++foreign;
        else if (e.fromIP == "127.0.0.2" && e.numberBytes == 26)
            ++copies;
        else if (e.fromIP == "127.0.0.2" && e.numberBytes == 0)
            ++empty;
        else if (e.numberBytes == -1)
            ++tooLong;
        else
            QFAIL(qPrintable(QStringLiteral("unexpected event %1 from %2").arg(e.numberBytes).arg(e.fromIP)));
    }
    QCOMPARE(copies, 6);
    QCOMPARE(empty, 6);
    QCOMPARE(tooLong, 6);
    QCOMPARE(foreign, 6);

    // Once the message is closed, the dialog goes and nothing is left.
    QVERIFY(srvTestForm->isHidden());
    QVERIFY(f.myUdp == nullptr);
    QTRY_VERIFY(noComponentLeft(f));
    runLoop(1300);
    peer.sync();
    QCOMPARE(peer.queries.size(), 6);
    idle(f);
    QVERIFY(f.acTestSrv->enabled());
}

// The queries leave a second apart and never less: the timer is precise, and
// each interval counts from the end of the tick before. The failure message
// comes no earlier than six seconds after the first query. Two tests in a
// row, so that a late tick in one cannot hide an early one.
void TestServerTest::ticksKeepTheirSecond()
{
    Sandbox sandbox;
    writeSettings(sandbox, QStringLiteral("127.0.0.2"));
    StampingPeer peer;
    QVERIFY2(peer.bound(), "127.0.0.2:61503 is taken");
    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);
    QCOMPARE(f.udpTimer->timerType(), Qt::PreciseTimer);

    for (int run = 0; run < 2; ++run) {
        peer.stamps.clear();
        qint64 boxAtNs = 0;
        whenModal([&](QWidget *w) {
            boxAtNs = realTimeNs();
            if (auto *box = qobject_cast<QMessageBox *>(w))
                box->button(QMessageBox::Ok)->click();
            else
                w->close();
        }, 20000);
        idle(f);
        f.btTestSrv->click();
        QTRY_VERIFY_WITH_TIMEOUT(boxAtNs != 0, 20000);
        QTRY_COMPARE(peer.stamps.size(), 6);
        for (qsizetype i = 1; i < peer.stamps.size(); ++i) {
            const qint64 gapNs = peer.stamps[i] - peer.stamps[i - 1];
            QVERIFY2(gapNs >= 1000000000 && gapNs < 3000000000,
                     qPrintable(QStringLiteral("run %1, gap %2: %3 ns").arg(run).arg(i).arg(gapNs)));
        }
        QVERIFY2(boxAtNs - peer.stamps.first() >= 6000000000LL,
                 qPrintable(QString::number(boxAtNs - peer.stamps.first())));
        QTRY_VERIFY(!f.myUdp && srvTestForm->isHidden());
    }
}

void TestServerTest::replyWhileFailureMessageOpen()
{
    Sandbox sandbox;
    writeSettings(sandbox, QStringLiteral("127.0.0.2"));
    Peer peer;
    QVERIFY2(peer.bind(), "127.0.0.2:61503 is taken");

    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);

    // The failure message stays open; the reply comes while it is; the ready
    // message shows over it. Then the ready message is closed, then the other.
    struct Seen
    {
        QString failure;
        QString ready;
        TestState underFailure;
        TestState underReady;
        bool failureOpenUnderReady = false;
        bool done = false;
    };
    auto seen = std::make_shared<Seen>();
    whenModal(
        [&f, &peer, seen](QWidget *w) {
            auto *failure = qobject_cast<QMessageBox *>(w);
            if (!failure) {
                w->close();
                return;
            }
            seen->failure = failure->text();
            seen->underFailure = stateOf(f);
            QPointer<QMessageBox> failureBox(failure);
            whenOtherModal(failure, [&f, seen, failureBox](QWidget *w) {
                auto *ready = qobject_cast<QMessageBox *>(w);
                seen->ready = ready ? ready->text() : QStringLiteral("<no message box>");
                seen->underReady = stateOf(f);
                seen->failureOpenUnderReady = failureBox && failureBox->isVisible();
                ready ? ready->button(QMessageBox::Ok)->click() : void(w->close());
                whenModal([seen](QWidget *w) {
                    if (auto *box = qobject_cast<QMessageBox *>(w))
                        box->button(QMessageBox::Ok)->click();
                    else
                        w->close();
                    seen->done = true;
                });
            });
            peer.reply(peer.queries.last(), statusReply(VERSION, SESSION));
            // Should the reply be lost, the failure message still closes, so
            // that the test fails instead of waiting for ever.
            QTimer::singleShot(3000, failure, [seen, failureBox] {
                if (seen->ready.isEmpty() && failureBox) {
                    failureBox->button(QMessageBox::Ok)->click();
                    seen->done = true;
                }
            });
        },
        20000);

    f.btTestSrv->click();
    QTRY_VERIFY_WITH_TIMEOUT(seen->done, 20000);

    QCOMPARE(seen->failure, NO_ANSWER);
    QVERIFY(seen->underFailure.dialogShown && seen->underFailure.udpSet);
    QCOMPARE(seen->ready, READY);
    QVERIFY(seen->failureOpenUnderReady);
    QVERIFY(!seen->underReady.dialogShown);
    QVERIFY(!seen->underReady.udpSet);
    QVERIFY(!seen->underReady.timerRunning);

    QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
    QVERIFY(srvTestForm->isHidden());
    QVERIFY(f.myUdp == nullptr);
    QVERIFY(!f.udpTimer->isActive());
    QCOMPARE(ScreenCursor(), Qt::ArrowCursor);
    QTRY_VERIFY(noComponentLeft(f));
    QCOMPARE(peer.queries.size(), 6);
    idle(f);
    QVERIFY(f.acTestSrv->enabled());
}

void TestServerTest::errorWhileStarting_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("error");

    // No name lookup leaves the machine for this text: the C library turns
    // down a name with a colon before asking any name server.
    QTest::newRow("no address, no host name") << "1.2.3.4:61503" << "Host Lookup Canceled";
    QTest::newRow("null address") << "0.0.0.0" << "Null Remote Address";
}

void TestServerTest::errorWhileStarting()
{
    QFETCH(QString, typed);
    QFETCH(QString, error);

    Sandbox sandbox;
    writeSettings(sandbox, typed);
    Peer peer;
    QVERIFY2(peer.bind(), "127.0.0.2:61503 is taken");
    peer.onQuery = [&](const Peer::Datagram &q) { peer.reply(q, statusReply(VERSION, SESSION)); };

    Forms forms;
    TMainForm &f = *forms.main;
    QCOMPARE(f.edClientServerAddr->text(), typed);
    showWindow(f);

    // The start ends in the error box and leaves the Stalled state.
    auto seen = std::make_shared<SeenBox>();
    acceptNextBox(seen);
    f.btTestSrv->click();
    QCOMPARE(seen->text, error);
    QCOMPARE(seen->title, QStringLiteral("Keelstart"));
    QCOMPARE(seen->icon, QMessageBox::Critical);
    const TestState stalled = stateOf(f);
    QVERIFY(stalled.dialogShown);
    QCOMPARE(stalled.bar, 1);
    QVERIFY(!stalled.timerRunning);
    QCOMPARE(stalled.cursor, Qt::ArrowCursor);
    QVERIFY(stalled.udpSet);
    QPointer<TNMUDP> left(f.myUdp);
    peer.sync();
    QVERIFY(peer.queries.isEmpty());
    idle(f);
    QVERIFY(f.acTestSrv->enabled());

    // Still stalled a while later: nothing ticks.
    runLoop(1200);
    QVERIFY(!srvTestForm->isHidden());
    QCOMPARE(srvTestForm->progBar->value(), 1);
    peer.sync();
    QVERIFY(peer.queries.isEmpty());

    // A start at a good address releases the left component and runs a
    // whole test; the peer answers the first query.
    f.edClientServerAddr->setText(QStringLiteral("127.0.0.2"));
    auto ready = std::make_shared<BoxSeen>();
    recordNextBox(f, &peer, ready);
    f.btTestSrv->click();
    QVERIFY(f.myUdp && f.myUdp != left);
    QTRY_VERIFY_WITH_TIMEOUT(!ready->text.isEmpty(), 10000);
    QCOMPARE(ready->text, READY);
    QCOMPARE(ready->queries, 1);
    QVERIFY(!ready->state.dialogShown);
    QTRY_VERIFY(left.isNull());
    QTRY_VERIFY(noComponentLeft(f));
    QVERIFY(srvTestForm->isHidden());
    QCOMPARE(ScreenCursor(), Qt::ArrowCursor);
    idle(f);
    QVERIFY(f.acTestSrv->enabled());
}

void TestServerTest::typedAddressChangedDuringTest()
{
    Sandbox sandbox;
    writeSettings(sandbox, QStringLiteral("127.0.0.2"));
    Peer peer;
    QVERIFY2(peer.bind(), "127.0.0.2:61503 is taken");
    peer.onQuery = [&](const Peer::Datagram &q) {
        if (peer.queries.size() == 2)
            peer.reply(q, statusReply(VERSION, SESSION));
    };

    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);

    auto ready = std::make_shared<BoxSeen>();
    recordNextBox(f, &peer, ready);
    f.btTestSrv->click();
    // Nobody listens at the new text's address; the reply still comes from
    // the address the test started with, and counts.
    f.edClientServerAddr->setText(QStringLiteral("127.0.0.4"));
    QTRY_VERIFY_WITH_TIMEOUT(!ready->text.isEmpty(), 10000);
    QCOMPARE(ready->text, READY);
    QCOMPARE(ready->queries, 2);
    QCOMPARE(f.edClientServerAddr->text(), QStringLiteral("127.0.0.4"));
    QVERIFY(srvTestForm->isHidden());
}

void TestServerTest::launcherHoldsThePortTwice()
{
    Sandbox sandbox;
    writeSettings(sandbox, QStringLiteral("127.0.0.2"));
    QUdpSocket server; // the server's reply comes from an address of its own
    QVERIFY(server.bind(peerAddress(), 0));

    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);

    // A second test in the same run binds the port again.
    for (int run = 1; run <= 2; ++run) {
        {
            QUdpSocket probe;
            QVERIFY2(probe.bind(QHostAddress::AnyIPv4, SERVER_PORT, QAbstractSocket::DontShareAddress),
                     qPrintable(QStringLiteral("61503 taken before test %1").arg(run)));
        }
        auto ready = std::make_shared<BoxSeen>();
        recordNextBox(f, nullptr, ready);
        f.btTestSrv->click();
        QVERIFY(f.udpTimer->isActive());
        QList<Event> events;
        recordEvents(f, events);
        {
            QUdpSocket probe;
            // Even a socket asking to share cannot have it: the launcher holds
            // 61503 and did not offer to share it.
            QVERIFY2(!probe.bind(QHostAddress::AnyIPv4, SERVER_PORT,
                                 QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint),
                     "the launcher does not hold 61503, or shares it");
        }
        // The launcher's own queries to 127.0.0.2 arrive at its own socket
        // (bound on every address) and are passed over.
        QTRY_COMPARE_WITH_TIMEOUT(f.udpTimer->Tag, 2, 5000);
        QTRY_VERIFY(!events.isEmpty());
        QCOMPARE(events.first().numberBytes, 26);
        QCOMPARE(events.first().fromIP, QStringLiteral("127.0.0.1"));
        QCOMPARE(events.first().port, int(SERVER_PORT));
        QVERIFY(ready->text.isEmpty());

        server.writeDatagram(statusReply(VERSION, SESSION), QHostAddress(QHostAddress::LocalHost), SERVER_PORT);
        QTRY_VERIFY_WITH_TIMEOUT(!ready->text.isEmpty(), 5000);
        QCOMPARE(ready->text, READY);
        QVERIFY(!ready->state.dialogShown && !ready->state.timerRunning && !ready->state.udpSet);
        QTRY_VERIFY(noComponentLeft(f));
        idle(f);
        QVERIFY(f.acTestSrv->enabled());
    }
    QUdpSocket probe;
    QVERIFY2(probe.bind(QHostAddress::AnyIPv4, SERVER_PORT, QAbstractSocket::DontShareAddress),
             "61503 still taken after the tests");
}


// A host name whose lookup is slow: the window goes on painting and handling
// events meanwhile, but no second test can start during the first send's
// lookup, and a tick during a resend's lookup sends nothing.
void TestServerTest::slowHostLookup()
{
    Sandbox sandbox;
    writeSettings(sandbox, QStringLiteral("srv.10.0.0.1.example"));
    Peer peer;
    QVERIFY2(peer.bind(), "127.0.0.2:61503 is taken");
    peer.onQuery = [&](const Peer::Datagram &q) {
        if (peer.queries.size() == 3)
            peer.reply(q, statusReply(VERSION, SESSION));
    };
    g_lookups = 0;
    const TNMUDP::HostLookup before = TNMUDP::setHostLookup(&slowLookup);

    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);

    struct Seen
    {
        int lookup;
        bool pending;
        bool enabled;
        bool startEnabled;
        int queries;
        int tag;
        int bar;
    };
    QList<Seen> seen;
    int paints = 0;
    QTimer probe;
    probe.setInterval(100);
    connect(&probe, &QTimer::timeout, &f, [&] {
        if (!f.myUdp || !f.myUdp->sendPending())
            return;
        // A click on Test now: the action checks its rule first.
        TNMUDP *const running = f.myUdp;
        f.acTestSrv->execute();
        QCOMPARE(f.myUdp, running);
        f.ActionList1->updateActions();
        seen.append({g_lookups.load(), true, f.acTestSrv->enabled(),
                     f.acStart->enabled() || f.btLaunch->isEnabled(), int(peer.queries.size()),
                     f.udpTimer->Tag, srvTestForm->progBar->value()});
        f.update();
    });
    struct PaintCounter : QObject
    {
        int *count;
        explicit PaintCounter(int *c) : count(c) {}
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint)
                ++*count;
            return false;
        }
    } counter(&paints);
    f.installEventFilter(&counter);
    probe.start();

    auto ready = std::make_shared<BoxSeen>();
    recordNextBox(f, &peer, ready);
    f.btTestSrv->click();
    // The first send has returned only now, after its lookup.
    QVERIFY(seen.size() >= 5);
    QVERIFY(paints >= 3);
    for (const Seen &s : std::as_const(seen)) {
        QCOMPARE(s.lookup, 1);
        QVERIFY(!s.enabled);
        // The test is pending before its first send returns: no Start.
        QVERIFY(!s.startEnabled);
        QCOMPARE(s.queries, 0);
        QCOMPARE(s.bar, 1);
    }
    QVERIFY(f.udpTimer->isActive());
    QCOMPARE(f.udpTimer->Tag, 1);
    seen.clear();

    QTRY_VERIFY_WITH_TIMEOUT(!ready->text.isEmpty(), 15000);
    probe.stop();
    f.removeEventFilter(&counter);
    TNMUDP::setHostLookup(before);
    QCOMPARE(ready->text, READY);
    QCOMPARE(ready->state.bar, 3);
    // During the second lookup, started by the first tick, the ticks that
    // came sent nothing and left Tag and the bar alone. (The third lookup is
    // quick, but waited for all the same; Tag is 2 then.)
    int duringSecond = 0;
    for (const Seen &s : std::as_const(seen)) {
        if (s.tag != 1)
            continue;
        ++duringSecond;
        QVERIFY(!s.enabled);
        QVERIFY(!s.startEnabled);
        QCOMPARE(s.queries, 1);
        QCOMPARE(s.bar, 2);
    }
    QVERIFY(duringSecond >= 5);
    peer.sync();
    QCOMPARE(peer.queries.size(), 3);
    QVERIFY(noComponentLeft(f));
}

// Datagrams pouring in from another address, faster than the window can
// take them, while a test runs: each query still leaves a second after the
// one before, and the failure message comes on time. The flood comes from a
// thread of its own and stops by itself (a count and a time bound) or when
// the test has ended.
void TestServerTest::floodKeepsTicksApart()
{
    Sandbox sandbox;
    writeSettings(sandbox, QStringLiteral("127.0.0.2"));
    StampingPeer peer;
    QVERIFY2(peer.bound(), "127.0.0.2:61503 is taken");
    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);

    qint64 boxAtNs = 0;
    whenModal([&](QWidget *w) {
        boxAtNs = realTimeNs();
        if (auto *box = qobject_cast<QMessageBox *>(w))
            box->button(QMessageBox::Ok)->click();
        else
            w->close();
    }, 30000);
    f.btTestSrv->click();
    QTRY_VERIFY(peer.fromPort != 0); // the launcher's port, to flood

    // The window takes 40 µs for each datagram here (a slow computer), and
    // a sender on a thread of its own sends faster than that: the socket
    // never runs dry while the flood lasts.
    QObject::connect(f.myUdp, &TNMUDP::DataReceived, &f, [] {
        const qint64 until = realTimeNs() + 40000;
        while (realTimeNs() < until) {
        }
    });
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread flood([port = peer.fromPort, &stop, &sent] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.3", &from.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        // A reply as a server sends it, from the wrong address.
        const QByteArray junk = statusReply(VERSION, SESSION);
        const qint64 endNs = realTimeNs() + 9000000000LL;
        long n = 0;
        while (!stop && n < 20000000 && (n % 1024 != 0 || realTimeNs() < endNs)) {
            ::sendto(fd, junk.constData(), size_t(junk.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            ++n;
        }
        sent = n;
        ::close(fd);
    });
    auto joinFlood = [&] {
        stop = true;
        if (flood.joinable())
            flood.join();
    };
    auto join = qScopeGuard(joinFlood);

    QTRY_VERIFY_WITH_TIMEOUT(boxAtNs != 0, 30000);
    joinFlood();
    qDebug("flood: %ld datagrams", sent.load());
    QVERIFY(sent > 100000);
    QTRY_COMPARE(peer.stamps.size(), 6);
    QStringList gaps;
    for (qsizetype i = 1; i < peer.stamps.size(); ++i) {
        const qint64 gapNs = peer.stamps[i] - peer.stamps[i - 1];
        gaps.append(QString::number(gapNs / 1000000));
        QVERIFY2(gapNs >= 1000000000 && gapNs < 1250000000, qPrintable(QStringLiteral("gap %1: %2 ns").arg(i).arg(gapNs)));
    }
    qDebug("gaps between the queries under the flood: %s ms", qPrintable(gaps.join(QStringLiteral(", "))));
    const qint64 failedAfterNs = boxAtNs - peer.stamps.first();
    QVERIFY2(failedAfterNs >= 6000000000LL && failedAfterNs < 6500000000LL, qPrintable(QString::number(failedAfterNs)));
    QTRY_VERIFY(!f.myUdp && srvTestForm->isHidden());
}

QTEST_MAIN(TestServerTest)
#include "tst_servertest.moc"
