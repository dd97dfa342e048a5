#include "platform/net/localaddress.h"
#include "platform/net/ipv4text.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QTest>

using namespace keelstart;

Q_DECLARE_METATYPE(keelstart::InterfaceAddress)

namespace {

// Values in order: name, address, up, loopback. The numeric fields are not given, so the choice is
// tested on these four alone.
InterfaceAddress up(const QString &name, const QString &address)
{
    return {name, address, true, false};
}

InterfaceAddress down(const QString &name, const QString &address)
{
    return {name, address, false, false};
}

InterfaceAddress loopback(const QString &name, const QString &address)
{
    return {name, address, true, true};
}

const QByteArray RouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"
    "                                                       \n";

} // namespace

class TestLocalAddress : public QObject
{
    Q_OBJECT

private slots:
    void chooseLocalAddress_data();
    void chooseLocalAddress();
    void defaultRouteInterface_data();
    void defaultRouteInterface();
    void getLocalIpOnThisMachine();
    void interfacesOnThisMachine();
};

void TestLocalAddress::chooseLocalAddress_data()
{
    QTest::addColumn<QString>("routeInterface");
    QTest::addColumn<QList<InterfaceAddress>>("interfaces");
    QTest::addColumn<QStringList>("hostNameAddresses");
    QTest::addColumn<QString>("chosen");

    // Debian gives the machine's own host name this address in /etc/hosts. Other computers cannot
    // reach it, so it must lose to a usable interface.
    const QStringList debianHostName{QStringLiteral("127.0.1.1")};

    // docker0 is listed earlier but is not the route's interface; of wlan0's two addresses the
    // first listed wins.
    QTest::newRow("default route interface first")
        << QStringLiteral("wlan0")
        << QList<InterfaceAddress>{loopback("lo", "127.0.0.1"), up("docker0", "172.17.0.1"),
                                   up("wlan0", "192.168.1.20"), up("wlan0", "10.0.0.5")}
        << debianHostName << QStringLiteral("192.168.1.20");
    // ppp0 is not in the list, so the choice falls back to the first interface that is up and not
    // loopback.
    QTest::newRow("route interface without an address")
        << QStringLiteral("ppp0")
        << QList<InterfaceAddress>{loopback("lo", "127.0.0.1"), up("eth0", "192.168.1.20")}
        << debianHostName << QStringLiteral("192.168.1.20");
    QTest::newRow("no default route: first up non-loopback")
        << QString()
        << QList<InterfaceAddress>{loopback("lo", "127.0.0.1"), up("eth0", "192.168.1.20"),
                                   up("eth1", "10.0.0.5")}
        << debianHostName << QStringLiteral("192.168.1.20");
    QTest::newRow("down interfaces skipped")
        << QString()
        << QList<InterfaceAddress>{down("eth0", "192.168.1.20"), up("eth1", "10.0.0.5")}
        << debianHostName << QStringLiteral("10.0.0.5");
    QTest::newRow("loopback skipped even when listed first")
        << QString()
        << QList<InterfaceAddress>{loopback("lo", "127.0.0.1"), up("eth0", "192.168.1.20")}
        << QStringList() << QStringLiteral("192.168.1.20");
    // The host name's addresses are the last resort and are taken unfiltered: the first one wins
    // although it is a loopback address.
    QTest::newRow("only loopback and down: host name address")
        << QString()
        << QList<InterfaceAddress>{loopback("lo", "127.0.0.1"), down("eth0", "192.168.1.20")}
        << QStringList{QStringLiteral("127.0.1.1"), QStringLiteral("10.1.1.1")}
        << QStringLiteral("127.0.1.1");
    QTest::newRow("no interfaces: first host name address")
        << QString() << QList<InterfaceAddress>()
        << QStringList{QStringLiteral("192.168.1.20"), QStringLiteral("127.0.1.1")}
        << QStringLiteral("192.168.1.20");
    QTest::newRow("nothing at all") << QString() << QList<InterfaceAddress>() << QStringList()
                                    << QString();
    QTest::newRow("only loopback, host name unresolved")
        << QStringLiteral("eth0") << QList<InterfaceAddress>{loopback("lo", "127.0.0.1")}
        << QStringList() << QString();
}

void TestLocalAddress::chooseLocalAddress()
{
    QFETCH(QString, routeInterface);
    QFETCH(QList<InterfaceAddress>, interfaces);
    QFETCH(QStringList, hostNameAddresses);
    QFETCH(QString, chosen);

    // Needs the namespace: inside the class, the slot of the same name hides the free function.
    QCOMPARE(keelstart::chooseLocalAddress(routeInterface, interfaces, hostNameAddresses), chosen);
}

void TestLocalAddress::defaultRouteInterface_data()
{
    QTest::addColumn<QByteArray>("routes");
    QTest::addColumn<QString>("interface");

    // Flags 0003 are up (1) and gateway (2). The second line is the subnet's own route, with a
    // destination and mask other than zero.
    QTest::newRow("one default route")
        << RouteHeader
               + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                 "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        << QStringLiteral("eth0");
    QTest::newRow("lowest metric wins")
        << RouteHeader
               + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                 "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                 "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
        << QStringLiteral("eth0");
    QTest::newRow("equal metrics: first listed")
        << RouteHeader
               + "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                 "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        << QStringLiteral("eth1");
    QTest::newRow("vpn half routes are not the default")
        << RouteHeader
               + "tun0\t00000000\t0100080A\t0003\t0\t0\t0\t00000080\t0\t0\t0\n"
                 "tun0\t00000080\t0100080A\t0003\t0\t0\t0\t00000080\t0\t0\t0\n"
                 "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        << QStringLiteral("eth0");
    // 0002 lacks the up bit; by metric alone, 0 against 50, eth0 would win.
    QTest::newRow("route not up skipped")
        << RouteHeader
               + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
                 "eth1\t00000000\t0100000A\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"
        << QStringLiteral("eth1");
    QTest::newRow("no default route")
        << RouteHeader + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        << QString();
    QTest::newRow("cut-off line skipped")
        << RouteHeader
               + "eth0\t00000000\t0101A8C0\n"
                 "eth1\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        << QStringLiteral("eth1");
    QTest::newRow("header only") << RouteHeader << QString();
    QTest::newRow("empty text") << QByteArray() << QString();
    // The first line is not read as a route, so this default route goes unseen.
    QTest::newRow("no header")
        << QByteArray("eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n")
        << QString();
}

void TestLocalAddress::defaultRouteInterface()
{
    QFETCH(QByteArray, routes);
    QFETCH(QString, interface);

    QCOMPARE(keelstart::defaultRouteInterface(routes), interface);
}

void TestLocalAddress::getLocalIpOnThisMachine()
{
    const QString address = TPowersock().GetLocalIP();
    if (address.isEmpty())
        return;
    // The pattern rules out leading zeros but lets 999 pass; setAddress below catches parts over
    // 255. The name hides the function dottedQuad within this method.
    static const QRegularExpression dottedQuad(
        QStringLiteral("^(0|[1-9][0-9]{0,2})(\\.(0|[1-9][0-9]{0,2})){3}$"));
    QVERIFY2(dottedQuad.match(address).hasMatch(), qPrintable(address));
    QHostAddress parsed;
    QVERIFY2(parsed.setAddress(address), qPrintable(address));
    QCOMPARE(parsed.protocol(), QAbstractSocket::IPv4Protocol);
}

// The one enumeration, on this machine: each address's text is the strict
// dotted quad of its number, the netmask is that of its prefix, a subnet's
// broadcast address lies in it, and loopback is listed as loopback, up and
// never point to point.
void TestLocalAddress::interfacesOnThisMachine()
{
    const QList<InterfaceAddress> interfaces = interfaceAddresses();
    bool loopbackSeen = false;
    for (const InterfaceAddress &entry : interfaces) {
        const QString where = entry.interfaceName + u' ' + entry.address;
        QCOMPARE(entry.address, dottedQuad(entry.ip));
        QCOMPARE(parseDottedQuad(QStringView(entry.address)), std::optional<quint32>(entry.ip));
        QVERIFY2(entry.prefixLength >= -1 && entry.prefixLength <= 32, qPrintable(where));
        if (entry.prefixLength >= 0) {
            // Prefix 0 is kept apart because shifting a 32-bit value by 32 is undefined. Prefix 24
            // gives ~0u << 8 = 0xFFFFFF00.
            const quint32 mask = entry.prefixLength == 0 ? 0 : ~0u << (32 - entry.prefixLength);
            QVERIFY2(entry.netmask == mask, qPrintable(where));
        }
        if (entry.broadcast != 0 && !entry.pointToPoint && entry.prefixLength >= 0)
            QVERIFY2((entry.broadcast & entry.netmask) == (entry.ip & entry.netmask), qPrintable(where));
        if (entry.ip == 0x7F000001u) {
            loopbackSeen = true;
            QVERIFY(entry.loopback);
            QVERIFY(entry.up);
            QVERIFY(!entry.pointToPoint);
            QCOMPARE(entry.prefixLength, 8);
            QCOMPARE(entry.netmask, 0xFF000000u);
        }
    }
    // Without this an empty list would pass, as the loop would check nothing.
    QVERIFY2(loopbackSeen, "127.0.0.1 is not listed");
}

QTEST_GUILESS_MAIN(TestLocalAddress)
#include "tst_localaddress.moc"
