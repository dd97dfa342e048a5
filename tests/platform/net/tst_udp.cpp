#include "base/error.h"
#include "platform/net/udp.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using keelstart::TNMUDP;
using keelstart::UDPSockError;

namespace {

const QByteArray Query = QByteArray::fromHex("00001A00D79FFFFF0001F8DA252C66765B449970B87E9E0F3E9E");

// A port that nobody holds right now.
quint16 freePort()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::AnyIPv4, 0))
        return 0;
    return probe.localPort();
}

struct Event
{
    TNMUDP *sender = nullptr;
    int numberBytes = 0;
    QString fromIP;
    int port = 0;
    QByteArray data;
    int readLength = -2;
};

// Records every DataReceived of `udp`, with what ReadBuffer gives during it.
void record(TNMUDP &udp, QList<Event> &events)
{
    QObject::connect(&udp, &TNMUDP::DataReceived, &udp,
                     [&events](TNMUDP *sender, int numberBytes, const QString &fromIP, int port) {
                         Event e{sender, numberBytes, fromIP, port, {}, -2};
                         sender->ReadBuffer(e.data, e.readLength);
                         events.append(e);
                     });
}

// Everything that reaches `peer` up to and including a marker datagram sent to
// it now from another socket. Loopback delivers in order, so anything sent to
// the peer before the marker is in the list.
QList<QNetworkDatagram> receivedBefore(QUdpSocket &peer)
{
    QUdpSocket control;
    control.writeDatagram("marker", QHostAddress::LocalHost, peer.localPort());
    QList<QNetworkDatagram> received;
    while (received.isEmpty() || received.last().data() != "marker") {
        if (!peer.hasPendingDatagrams() && !peer.waitForReadyRead(5000))
            break;
        while (peer.hasPendingDatagrams())
            received.append(peer.receiveDatagram());
    }
    if (!received.isEmpty() && received.last().data() == "marker")
        received.removeLast();
    else
        received.append(QNetworkDatagram("marker lost"));
    return received;
}

// A resolver that takes its time, as a slow DNS server does, then finds the
// name on this computer.
std::optional<quint32> slowLookup(const QByteArray &hostName)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (hostName == "slow.example")
        return QHostAddress(QStringLiteral("127.0.0.2")).toIPv4Address();
    return std::nullopt;
}

// Puts the slow resolver in place for one test.
struct SlowResolver
{
    SlowResolver() : before(TNMUDP::setHostLookup(&slowLookup)) {}
    ~SlowResolver() { TNMUDP::setHostLookup(before); }
    TNMUDP::HostLookup before;
};

} // namespace

class TestUdp : public QObject
{
    Q_OBJECT
private slots:
    void send_data();
    void send();
    void receive_data();
    void receive();
    void takenPortSendsFromAnother();
    void closeInsideEvent();
    void noSocketIsAnError();
    void lookupKeepsEventsFlowing_data();
    void lookupKeepsEventsFlowing();
    void releasedDuringLookup();
};

void TestUdp::send_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("error");

    QTest::newRow("dotted quad") << "127.0.0.2" << "";
    QTest::newRow("host name") << "localhost" << "";

    QTest::newRow("unknown name")
        << QStringLiteral("no-such-host-%1.invalid").arg(QString(70, 'x')) << "Host Lookup Canceled";
    QTest::newRow("three numbers") << "1.2.3" << "Host Lookup Canceled";
    QTest::newRow("empty") << "" << "Host Lookup Canceled";
    QTest::newRow("null address") << "0.0.0.0" << "Null Remote Address";
    // Forms that lax parsers read as 127.0.0.2 (or 1.2.3.4): they are not
    // dotted quads, no host name either, and nothing may be sent for them.
    QTest::newRow("short form") << "127.2" << "Host Lookup Canceled";
    QTest::newRow("octal") << "0177.0.0.2" << "Host Lookup Canceled";
    QTest::newRow("single number") << "2130706434" << "Host Lookup Canceled";
    QTest::newRow("trailing blank") << "127.0.0.2 " << "Host Lookup Canceled";
    QTest::newRow("leading zeros") << "001.02.3.4" << "Host Lookup Canceled";
    QTest::newRow("leading blank") << " 127.0.0.2" << "Host Lookup Canceled";
}

void TestUdp::send()
{
    QFETCH(QString, host);
    QFETCH(QString, error);

    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress::AnyIPv4, 0));
    const quint16 local = freePort();
    QVERIFY(local != 0);

    TNMUDP udp(nullptr);
    udp.setLocalPort(local);
    udp.setRemotePort(peer.localPort());
    udp.setRemoteHost(host);
    QString raised;
    try {
        udp.SendBuffer(reinterpret_cast<const unsigned char *>(Query.constData()), 26);
    } catch (const UDPSockError &e) {
        raised = e.text();
    }
    QCOMPARE(raised, error);

    const QList<QNetworkDatagram> received = receivedBefore(peer);
    if (error.isEmpty()) {
        QCOMPARE(received.size(), 1);
        QCOMPARE(received[0].data(), Query);
        QCOMPARE(received[0].senderPort(), int(local));
    } else {
        QCOMPARE(received.size(), 0);
    }
}

void TestUdp::receive_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("numberBytes");

    QTest::newRow("empty datagram") << 0 << 0;
    QTest::newRow("one byte") << 1 << 1;
    QTest::newRow("reply-sized") << 120 << 120;
    QTest::newRow("largest handed over") << 2048 << 2048;
    QTest::newRow("one byte too long") << 2049 << -1;
    QTest::newRow("far too long") << 9000 << -1;
}

void TestUdp::receive()
{
    QFETCH(int, size);
    QFETCH(int, numberBytes);

    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    const quint16 local = freePort();
    TNMUDP udp(nullptr);
    QList<Event> events;
    record(udp, events);
    udp.setLocalPort(local);

    QByteArray payload(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        payload[i] = char(i * 7 + 1);
    QCOMPARE(peer.writeDatagram(payload, QHostAddress::LocalHost, local), qint64(size));
    // A second datagram behind it arrives as an event of its own.
    QCOMPARE(peer.writeDatagram("next", QHostAddress::LocalHost, local), qint64(4));

    QTRY_COMPARE(events.size(), 2);
    const Event &e = events[0];
    QCOMPARE(e.sender, &udp);
    QCOMPARE(e.numberBytes, numberBytes);
    QCOMPARE(e.fromIP, "127.0.0.2");
    QCOMPARE(e.port, int(peer.localPort()));
    if (numberBytes >= 0) {
        QCOMPARE(e.readLength, size);
        QCOMPARE(e.data, payload);
    } else {
        QCOMPARE(e.readLength, 0);
    }
    QCOMPARE(events[1].numberBytes, 4);
    QCOMPARE(events[1].data, "next");
}

void TestUdp::takenPortSendsFromAnother()
{
    const quint16 taken = freePort();
    QUdpSocket holder;
    QVERIFY(holder.bind(QHostAddress::AnyIPv4, taken, QAbstractSocket::DefaultForPlatform));
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));

    TNMUDP udp(nullptr);
    QList<Event> events;
    record(udp, events);
    udp.setLocalPort(taken); // not reported
    udp.setRemotePort(peer.localPort());
    udp.setRemoteHost("127.0.0.2");
    udp.SendBuffer(reinterpret_cast<const unsigned char *>(Query.constData()), 26);

    QVERIFY(peer.waitForReadyRead(5000));
    const QNetworkDatagram query = peer.receiveDatagram();
    QCOMPARE(query.data(), Query);
    QVERIFY(query.senderPort() > 0);
    QVERIFY(query.senderPort() != int(taken));

    // Replies to the port the system chose reach the component.
    peer.writeDatagram(QByteArray(40, 'r'), QHostAddress::LocalHost, quint16(query.senderPort()));
    QTRY_COMPARE(events.size(), 1);
    QCOMPARE(events[0].numberBytes, 40);
    QCOMPARE(events[0].fromIP, "127.0.0.2");
    QVERIFY(!holder.hasPendingDatagrams());
}

void TestUdp::closeInsideEvent()
{
    const quint16 local = freePort();
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));

    TNMUDP first(nullptr);
    int firstEvents = 0;
    connect(&first, &TNMUDP::DataReceived, &first, [&](TNMUDP *sender, int, const QString &, int) {
        ++firstEvents;
        sender->close();
    });
    first.setLocalPort(local);
    // Three datagrams wait together before the first event.
    for (int i = 0; i < 3; ++i)
        peer.writeDatagram(QByteArray(30, char('a' + i)), QHostAddress::LocalHost, local);
    QTRY_COMPARE(firstEvents, 1);

    // The port is free again: a second component binds it and sends from it.
    TNMUDP second(nullptr);
    QList<Event> events;
    record(second, events);
    second.setLocalPort(local);
    second.setRemotePort(peer.localPort());
    second.setRemoteHost("127.0.0.2");
    second.SendBuffer(reinterpret_cast<const unsigned char *>(Query.constData()), 26);
    QVERIFY(peer.waitForReadyRead(5000));
    QCOMPARE(peer.receiveDatagram().senderPort(), int(local));

    // New datagrams reach the second component only; the first stays silent.
    peer.writeDatagram("late", QHostAddress::LocalHost, local);
    QTRY_COMPARE(events.size(), 1);
    QCOMPARE(events[0].data, "late");
    QTest::qWait(50);
    QCOMPARE(firstEvents, 1);
}

void TestUdp::noSocketIsAnError()
{
    // With every descriptor below the limit in use, no socket can be made.
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = dup(0);
    QVERIFY(lowestFree >= 0);
    ::close(lowestFree);

    const quint16 port = freePort();
    TNMUDP udp(nullptr);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(lowestFree);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
    QString raised;
    try {
        udp.setLocalPort(port);
    } catch (const UDPSockError &e) {
        raised = e.text();
    }
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
    QVERIFY2(!raised.isEmpty(), "no error raised");
}

void TestUdp::lookupKeepsEventsFlowing_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("error");

    QTest::newRow("name found") << "slow.example" << "";
    QTest::newRow("name not found") << "nowhere.example" << "Host Lookup Canceled";
}

// While the resolver works, timers and sockets go on, the component says that
// its send is pending, a second send from inside the wait sends nothing, and
// datagrams that arrive meanwhile are handed over only after the send.
void TestUdp::lookupKeepsEventsFlowing()
{
    QFETCH(QString, host);
    QFETCH(QString, error);
    SlowResolver slow;

    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress::AnyIPv4, 0));
    const quint16 local = freePort();
    TNMUDP udp(nullptr);
    QList<Event> events;
    bool sendReturned = false;
    int eventsDuringSend = 0;
    connect(&udp, &TNMUDP::DataReceived, &udp, [&] {
        if (!sendReturned)
            ++eventsDuringSend;
    });
    record(udp, events);
    udp.setLocalPort(local);
    udp.setRemotePort(peer.localPort());
    udp.setRemoteHost(host);
    QVERIFY(!udp.sendPending());

    int ticks = 0;
    int pendingTicks = 0;
    QTimer ticker;
    ticker.setInterval(20);
    connect(&ticker, &QTimer::timeout, &udp, [&] {
        ++ticks;
        if (!udp.sendPending())
            return;
        ++pendingTicks;
        if (pendingTicks == 1) {
            udp.SendBuffer(reinterpret_cast<const unsigned char *>(Query.constData()), 26);
            peer.writeDatagram("during", QHostAddress::LocalHost, local);
        }
    });
    ticker.start();

    QString raised;
    try {
        udp.SendBuffer(reinterpret_cast<const unsigned char *>(Query.constData()), 26);
    } catch (const UDPSockError &e) {
        raised = e.text();
    }
    sendReturned = true;
    ticker.stop();
    QCOMPARE(raised, error);
    QVERIFY(!udp.sendPending());
    QVERIFY2(pendingTicks >= 5, qPrintable(QString::number(pendingTicks)));

    const QList<QNetworkDatagram> received = receivedBefore(peer);
    QCOMPARE(received.size(), error.isEmpty() ? 1 : 0);
    QCOMPARE(udp.RemoteIP(), error.isEmpty() ? "127.0.0.2" : "");

    QTRY_COMPARE(events.size(), 1);
    QCOMPARE(events[0].data, "during");
    QCOMPARE(eventsDuringSend, 0);
}

// The owner may release the component while its lookup is pending; the send
// then ends without touching it.
void TestUdp::releasedDuringLookup()
{
    SlowResolver slow;
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress::AnyIPv4, 0));
    auto *udp = new TNMUDP(nullptr);
    QPointer<TNMUDP> watch(udp);
    udp->setLocalPort(freePort());
    udp->setRemotePort(peer.localPort());
    udp->setRemoteHost("slow.example");
    QTimer::singleShot(50, udp, [udp] {
        udp->close();
        udp->deleteLater();
    });
    udp->SendBuffer(reinterpret_cast<const unsigned char *>(Query.constData()), 26);
    QTRY_VERIFY(watch.isNull());
    QCOMPARE(receivedBefore(peer).size(), 0);
}

QTEST_GUILESS_MAIN(TestUdp)
#include "tst_udp.moc"
