// The LAN search against real broadcasts: a bridge joins network namespaces
// made by this test, stand-in game servers of ours answer in some of them
// (at once, from another port, 1.5 s late, with junk, or not at all), and the
// search runs in this process, whose main thread moves into the client's
// namespace. Needs root; skipped otherwise.

#include "net/lansearch.h"
#include "net/statusquery.h"
#include "platform/net/localaddress.h"
#include "base/error.h"

#include "support/lannet.h"

#include <QScopeGuard>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

using keelstart::InterfaceAddress;
using keelstart::LanSearch;
using keelstart::LanServer;
using keelstart::test::LanNet;

namespace {

// Windows-1252: E4 "ä", 80 "€"; the name's units carry FC "ü" and F6 "ö".
const QByteArray VERSION = QByteArrayLiteral("1.04-K\xE4se\x80");
const QByteArray SESSION = QByteArrayLiteral("Spiel f\xFCr J\xF6rg");
const QByteArray VERSION2 = QByteArrayLiteral("1.05");
const QByteArray SESSION2 = QByteArrayLiteral("LAN-Abend");

QStringList answering(const char *mode, const QByteArray &version, const QByteArray &session)
{
    return {QString::fromLatin1(mode), QString::fromLatin1(version.toHex()), QString::fromLatin1(session.toHex())};
}

// Host numbers on 10.77.0.0/24: sorted as numbers they run 9, 20, 100, as
// text 100, 20, 9.
enum Host { Client = 2, OtherPort = 9, Junk = 13, Silent = 14, Late = 20, Answer = 100 };

} // namespace

class TestLanSearch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void findsEveryServerOnce();
    void noServerAnswers();
    void stopEndsAtOnce();
    void takenPortSearchesFromAnother();
    void searchOutcome_data();
    void searchOutcome();
    void tailscaleAddress_data();
    void tailscaleAddress();
    void broadcastAddresses_data();
    void broadcastAddresses();
    void broadcastAddressesOfAList();

private:
    // Runs one whole search; the time it took.
    qint64 runSearch(LanSearch &search);

    std::unique_ptr<LanNet> m_net;
};

void TestLanSearch::initTestCase()
{
    if (!LanNet::isRoot())
        QSKIP("needs root: the test makes network namespaces (ip netns)");
    m_net = std::make_unique<LanNet>(QStringLiteral("lan"));
    QString why;
    QVERIFY2(m_net->upAround(Client, {OtherPort, Junk, Silent, Late, Answer}, why), qPrintable(why));
}

void TestLanSearch::cleanupTestCase()
{
    m_net.reset();
}

void TestLanSearch::cleanup()
{
    if (m_net)
        m_net->stopPeers();
}

qint64 TestLanSearch::runSearch(LanSearch &search)
{
    QSignalSpy finished(&search, &LanSearch::finished);
    QElapsedTimer clock;
    clock.start();
    search.start();
    [&] { QVERIFY(finished.wait(10000)); }();
    return clock.elapsed();
}

// Every answering server listed once, in the order of the addresses, with its
// version and session name; the late one too. Three queries to each broadcast
// address, half a second apart, from port 61503; the end 2 s after the last.
void TestLanSearch::findsEveryServerOnce()
{
    QString why;
    LanNet::Peer *silent = m_net->startPeer(QString::number(Silent), Silent, {QStringLiteral("silent")}, why);
    QVERIFY2(silent, qPrintable(why));
    QVERIFY2(m_net->startPeer(QString::number(Answer), Answer, answering("answer", VERSION, SESSION), why), qPrintable(why));
    QVERIFY2(m_net->startPeer(QString::number(OtherPort), OtherPort, answering("otherport", VERSION2, SESSION2), why),
             qPrintable(why));
    QVERIFY2(m_net->startPeer(QString::number(Late), Late, answering("late", VERSION2, SESSION), why), qPrintable(why));
    QVERIFY2(m_net->startPeer(QString::number(Junk), Junk, {QStringLiteral("junk")}, why), qPrintable(why));

    LanSearch search;
    QList<QPair<int, QString>> found; // row, address, as each came
    QList<int> steps;
    connect(&search, &LanSearch::serverFound, this,
            [&](int row) { found.append({row, search.servers().at(row).address}); });
    connect(&search, &LanSearch::progressed, this, [&] { steps.append(search.step()); });
    const qint64 tookMs = runSearch(search);

    QVERIFY2(tookMs >= 2950 && tookMs < 4500, qPrintable(QString::number(tookMs)));
    QVERIFY(!search.running());
    QCOMPARE(steps, (QList<int>{1, 2, 3, 4, 5, 6}));
    QCOMPARE(search.step(), LanSearch::Steps);

    const QList<LanServer> &servers = search.servers();
    QCOMPARE(servers.size(), 3);
    QCOMPARE(servers[0].address, QStringLiteral("10.77.0.9"));
    QCOMPARE(servers[0].version, VERSION2);
    QCOMPARE(servers[0].sessionName, SESSION2);
    QCOMPARE(servers[1].address, QStringLiteral("10.77.0.20"));
    QCOMPARE(servers[1].version, VERSION2);
    QCOMPARE(servers[1].sessionName, SESSION);
    QCOMPARE(servers[2].address, QStringLiteral("10.77.0.100"));
    QCOMPARE(servers[2].version, VERSION);
    QCOMPARE(servers[2].sessionName, SESSION);
    QCOMPARE(servers[2].ip, QHostAddress(QStringLiteral("10.77.0.100")).toIPv4Address());
    // Each came once, at the row the list then gave it; the late one last.
    QCOMPARE(found.size(), 3);
    QCOMPARE(found.last(), (QPair<int, QString>{1, QStringLiteral("10.77.0.20")}));
    // Quick answers count from the first query; the late one from there too.
    QVERIFY2(servers[2].replyMs < 400, qPrintable(QString::number(servers[2].replyMs)));
    QVERIFY2(servers[1].replyMs >= 1450 && servers[1].replyMs < 2900, qPrintable(QString::number(servers[1].replyMs)));

    // What the silent one heard: three rounds to the LAN's broadcast address
    // and to 255.255.255.255, from port 61503, half a second apart.
    m_net->pollPeers();
    QMap<QString, QList<qint64>> byTarget;
    for (const LanNet::Query &q : std::as_const(silent->queries)) {
        QCOMPARE(q.from, QStringLiteral("10.77.0.2:61503"));
        byTarget[q.to].append(q.atNs);
    }
    QCOMPARE(byTarget.keys(), (QStringList{QStringLiteral("10.77.0.255"), QStringLiteral("255.255.255.255")}));
    for (const QList<qint64> &times : std::as_const(byTarget)) {
        QCOMPARE(times.size(), 3);
        // The rounds keep to a half-second grid from the first: a round
        // that a busy machine sent late is followed by a shorter gap, so
        // each is measured from the first, not from the one before.
        for (int i = 1; i < 3; ++i) {
            const qint64 offsetMs = (times[i] - times[0]) / 1000000;
            QVERIFY2(offsetMs >= i * 500 - 20 && offsetMs < i * 500 + 400,
                     qPrintable(QStringLiteral("round %1 at %2 ms").arg(i).arg(offsetMs)));
        }
    }
    QVERIFY(m_net->portFree(QStringLiteral("c")));
}

void TestLanSearch::noServerAnswers()
{
    QString why;
    QVERIFY2(m_net->startPeer(QString::number(Silent), Silent, {QStringLiteral("silent")}, why), qPrintable(why));
    LanNet::Peer *junk = m_net->startPeer(QString::number(Junk), Junk, {QStringLiteral("junk")}, why);
    QVERIFY2(junk, qPrintable(why));
    LanSearch search;
    QSignalSpy found(&search, &LanSearch::serverFound);
    runSearch(search);
    QVERIFY(search.servers().isEmpty());
    QCOMPARE(found.count(), 0);
    m_net->pollPeers();
    QCOMPARE(junk->queries.size(), 6); // the junk did go back to the search
}

// Stopped after the second round: the port is free at once, and nothing more
// is sent or signalled, however long the loop runs on.
void TestLanSearch::stopEndsAtOnce()
{
    QString why;
    LanNet::Peer *silent = m_net->startPeer(QString::number(Silent), Silent, {QStringLiteral("silent")}, why);
    QVERIFY2(silent, qPrintable(why));
    LanSearch search;
    QSignalSpy finished(&search, &LanSearch::finished);
    QSignalSpy progressed(&search, &LanSearch::progressed);
    search.start();
    QTRY_COMPARE_WITH_TIMEOUT(search.step(), 1, 3000);
    search.stop();
    const qint64 stoppedAtNs = [] {
        timespec t;
        ::clock_gettime(CLOCK_REALTIME, &t);
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    }();
    QVERIFY(!search.running());
    QVERIFY(m_net->portFree(QStringLiteral("c")));
    const int progressedThen = progressed.count();
    QTest::qWait(3000);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(progressed.count(), progressedThen);
    QCOMPARE(search.step(), 1);
    m_net->pollPeers();
    QCOMPARE(silent->queries.size(), 4); // two rounds to two addresses
    for (const LanNet::Query &q : std::as_const(silent->queries))
        QVERIFY(q.atNs < stoppedAtNs);
}

// Port 61503 held by another program (a game on this computer): the queries
// leave from a port the system chooses, and the answers still come back.
void TestLanSearch::takenPortSearchesFromAnother()
{
    QString why;
    LanNet::Peer *server = m_net->startPeer(QString::number(Answer), Answer, answering("answer", VERSION, SESSION), why);
    QVERIFY2(server, qPrintable(why));
    QUdpSocket holder;
    QVERIFY(holder.bind(QHostAddress::AnyIPv4, keelstart::SERVER_PORT));
    LanSearch search;
    runSearch(search);
    QCOMPARE(search.servers().size(), 1);
    QCOMPARE(search.servers().first().address, QStringLiteral("10.77.0.100"));
    m_net->pollPeers();
    QVERIFY(!server->queries.isEmpty());
    QVERIFY(!server->queries.first().from.endsWith(QStringLiteral(":61503")));
}

void TestLanSearch::searchOutcome_data()
{
    QTest::addColumn<int>("host");           // the searching host, on the LAN's bridge
    QTest::addColumn<QStringList>("setup");  // ip commands on it before the search
    QTest::addColumn<QStringList>("server"); // ip commands on the answering server's host
    QTest::addColumn<QStringList>("found");
    QTest::addColumn<bool>("noNetwork");
    QTest::addColumn<bool>("tailscaleUnreached");

    const QStringList tailscale{QStringLiteral("tuntap add dev tailscale0 mode tun"),
                                QStringLiteral("addr add 100.101.102.103/32 dev tailscale0"),
                                QStringLiteral("link set tailscale0 up")};
    QTest::newRow("a LAN") << 50 << QStringList() << QStringList() << QStringList{"10.77.0.100"} << false << false;
    // Without a network the system refuses every query ("Network is
    // unreachable"): there was nothing to search.
    QTest::newRow("only loopback") << 51 << QStringList{"link set eth0 down"} << QStringList() << QStringList()
                                   << true << false;
    QTest::newRow("nothing up") << 52 << QStringList{"link set eth0 down", "link set lo down"} << QStringList()
                                << QStringList() << true << false;
    // A Tailscale interface (a tun device, point to point, as Tailscale's
    // own): its tailnet cannot have been searched, whatever the LAN gave.
    QTest::newRow("Tailscale beside the LAN") << 53 << tailscale << QStringList() << QStringList{"10.77.0.100"}
                                              << false << true;
    QTest::newRow("Tailscale, no network besides")
        << 54 << QStringList{QStringLiteral("link set eth0 down")} + tailscale << QStringList() << QStringList()
        << true << true;
    QTest::newRow("Tailscale interface down")
        << 55 << QStringList{QStringLiteral("tuntap add dev tailscale0 mode tun")} << QStringList()
        << QStringList{"10.77.0.100"} << false << false;
    // A server that answers from a Tailscale address was reached there.
    QTest::newRow("a server at a Tailscale address")
        << 56 << tailscale + QStringList{QStringLiteral("addr add 100.101.0.56/24 broadcast + dev eth0")}
        << QStringList{QStringLiteral("addr add 100.101.0.100/24 broadcast + dev eth0")}
        << QStringList{"10.77.0.100", "100.101.0.100"} << false << false;
}

// What a search tells after its end, on hosts of the LAN set up for it.
void TestLanSearch::searchOutcome()
{
    QFETCH(int, host);
    QFETCH(QStringList, setup);
    QFETCH(QStringList, server);
    QFETCH(QStringList, found);
    QFETCH(bool, noNetwork);
    QFETCH(bool, tailscaleUnreached);

    QString why;
    const QString name = QStringLiteral("h%1").arg(host);
    QVERIFY2(m_net->addHost(name, host, false, why), qPrintable(why));
    for (const QString &command : std::as_const(setup))
        QVERIFY2(m_net->ipOn(name, command.split(u' '), why), qPrintable(why));
    const QString serverHost = QString::number(Answer);
    for (const QString &command : std::as_const(server))
        QVERIFY2(m_net->ipOn(serverHost, command.split(u' '), why), qPrintable(why));
    auto undo = qScopeGuard([&] {
        for (const QString &command : std::as_const(server)) {
            QString ignored;
            m_net->ipOn(serverHost, QString(command).replace(QStringLiteral("addr add"), QStringLiteral("addr del"))
                                        .split(u' '),
                        ignored);
        }
        m_net->enter(QStringLiteral("c"), why);
    });
    QVERIFY2(m_net->startPeer(serverHost, Answer, answering("answer", VERSION, SESSION), why), qPrintable(why));
    QVERIFY2(m_net->enter(name, why), qPrintable(why));

    LanSearch search;
    QVERIFY(!search.tailscaleUnreached()); // before any search
    runSearch(search);
    QStringList addresses;
    for (const LanServer &s : search.servers())
        addresses << s.address;
    QCOMPARE(addresses, found);
    QCOMPARE(search.noNetwork(), noNetwork);
    QCOMPARE(search.tailscaleUnreached(), tailscaleUnreached);
}

void TestLanSearch::tailscaleAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("tailscale");
    QTest::newRow("first") << "100.64.0.0" << true;
    QTest::newRow("a device") << "100.101.102.103" << true;
    QTest::newRow("last") << "100.127.255.255" << true;
    QTest::newRow("below") << "100.63.255.255" << false;
    QTest::newRow("above") << "100.128.0.0" << false;
    QTest::newRow("LAN") << "192.168.178.20" << false;
}

void TestLanSearch::tailscaleAddress()
{
    QFETCH(QString, address);
    QFETCH(bool, tailscale);
    QCOMPARE(LanSearch::isTailscaleAddress(QHostAddress(address).toIPv4Address()), tailscale);
    QVERIFY(LanSearch::isTailscaleInterface(QStringLiteral("tailscale0")));
    QVERIFY(!LanSearch::isTailscaleInterface(QStringLiteral("eth0")));
}

void TestLanSearch::broadcastAddresses_data()
{
    QTest::addColumn<QStringList>("setup"); // ip commands on the client
    QTest::addColumn<QStringList>("expected");
    const QString lan = QStringLiteral("10.77.0.255");
    const QString all = QStringLiteral("255.255.255.255");
    QTest::newRow("one LAN") << QStringList() << QStringList{lan, all};
    QTest::newRow("second interface, down")
        << QStringList{QStringLiteral("link add d0 type veth peer name d1"), QStringLiteral("addr add 10.88.1.2/16 broadcast + dev d0")}
        << QStringList{lan, all};
    QTest::newRow("second interface, up")
        << QStringList{QStringLiteral("link set d0 up")} << QStringList{lan, QStringLiteral("10.88.255.255"), all};
    QTest::newRow("second address on the LAN interface")
        << QStringList{QStringLiteral("addr add 192.168.5.7/24 broadcast + dev eth0")}
        << QStringList{lan, QStringLiteral("192.168.5.255"), QStringLiteral("10.88.255.255"), all};
    // VPNs: ZeroTier's interface is a virtual Ethernet (a tap device) that
    // carries broadcasts, and is asked; Tailscale's is point to point (tun),
    // has no broadcast address and carries none.
    QTest::newRow("ZeroTier")
        << QStringList{QStringLiteral("tuntap add dev zt7nnig26 mode tap"),
                       QStringLiteral("addr add 10.147.17.5/24 broadcast + dev zt7nnig26"),
                       QStringLiteral("link set zt7nnig26 up")}
        << QStringList{lan, QStringLiteral("192.168.5.255"), QStringLiteral("10.88.255.255"),
                       QStringLiteral("10.147.17.255"), all};
    QTest::newRow("Tailscale")
        << QStringList{QStringLiteral("tuntap add dev tailscale0 mode tun"),
                       QStringLiteral("addr add 100.101.102.103/32 dev tailscale0"),
                       QStringLiteral("link set tailscale0 up")}
        << QStringList{lan, QStringLiteral("192.168.5.255"), QStringLiteral("10.88.255.255"),
                       QStringLiteral("10.147.17.255"), all};
    // No broadcast address of their own: never this computer's own address.
    // (The rows share one namespace: ZeroTier's interface above is still up.)
    QTest::newRow("a /32 address")
        << QStringList{QStringLiteral("addr add 10.99.0.7/32 dev eth0")}
        << QStringList{lan, QStringLiteral("192.168.5.255"), QStringLiteral("10.88.255.255"),
                       QStringLiteral("10.147.17.255"), all};
    QTest::newRow("a /31 subnet")
        << QStringList{QStringLiteral("addr add 10.98.0.0/31 dev d0")}
        << QStringList{lan, QStringLiteral("192.168.5.255"), QStringLiteral("10.88.255.255"),
                       QStringLiteral("10.147.17.255"), all};
    QTest::newRow("a point-to-point link")
        << QStringList{QStringLiteral("tuntap add dev tun9 mode tun"),
                       QStringLiteral("addr add 10.66.0.1 peer 10.66.0.2 dev tun9"), QStringLiteral("link set tun9 up")}
        << QStringList{lan, QStringLiteral("192.168.5.255"), QStringLiteral("10.88.255.255"),
                       QStringLiteral("10.147.17.255"), all};
}

// The rows build on each other: the client keeps what earlier rows added.
void TestLanSearch::broadcastAddresses()
{
    QFETCH(QStringList, setup);
    QFETCH(QStringList, expected);
    QString why;
    for (const QString &command : std::as_const(setup))
        QVERIFY2(m_net->ipOn(QStringLiteral("c"), command.split(u' '), why), qPrintable(why));
    QStringList got;
    for (quint32 a : LanSearch::broadcastAddresses())
        got.append(QHostAddress(a).toString());
    got.sort();
    expected.sort();
    QCOMPARE(got, expected);
}

// The targets come from the list given alone: the search's one look at the
// interfaces, not another of its own.
void TestLanSearch::broadcastAddressesOfAList()
{
    const auto entry = [](const char *name, const char *ip, int prefix, bool pointToPoint) {
        InterfaceAddress a;
        a.interfaceName = QLatin1String(name);
        a.address = QLatin1String(ip);
        a.ip = QHostAddress(a.address).toIPv4Address();
        a.prefixLength = prefix;
        a.netmask = prefix ? ~0u << (32 - prefix) : 0;
        a.broadcast = pointToPoint ? a.ip : (a.ip | ~a.netmask);
        a.up = true;
        a.pointToPoint = pointToPoint;
        a.canBroadcast = !pointToPoint;
        return a;
    };
    const auto texts = [](const QList<quint32> &addresses) {
        QStringList result;
        for (const quint32 a : addresses)
            result.append(QHostAddress(a).toString());
        return result;
    };
    QCOMPARE(texts(LanSearch::broadcastAddresses({})), QStringList{QStringLiteral("255.255.255.255")});
    InterfaceAddress down = entry("eth1", "172.20.4.9", 16, false);
    down.up = false;
    const QList<InterfaceAddress> given = {entry("eth7", "192.0.2.10", 24, false),
                                           entry("tailscale0", "100.101.102.103", 32, true), down,
                                           entry("wlan3", "198.51.100.77", 25, false)};
    QCOMPARE(texts(LanSearch::broadcastAddresses(given)),
             (QStringList{QStringLiteral("192.0.2.255"), QStringLiteral("198.51.100.127"),
                          QStringLiteral("255.255.255.255")}));
}

QTEST_GUILESS_MAIN(TestLanSearch)
#include "tst_lansearch.moc"
