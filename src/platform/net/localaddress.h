#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace keelstart {

// One IPv4 address of a network interface, as the system lists it.
struct InterfaceAddress
{
    QString interfaceName;
    QString address; // "%d.%d.%d.%d" (dottedQuad of ip)
    bool up = false;
    bool loopback = false;
    bool pointToPoint = false;
    bool canBroadcast = false;  // the interface carries broadcasts
    quint32 ip = 0;             // host byte order, as are the next two
    quint32 netmask = 0;
    int prefixLength = -1;      // of the netmask; -1 when the system gives none
    quint32 broadcast = 0;      // the subnet's broadcast address; 0 for none
};

// The one enumeration of this computer's IPv4 addresses: every IPv4 address
// of every interface, in the system's order of interfaces and, within one,
// of addresses, with the interface's flags. Interfaces without an IPv4
// address are not listed.
QList<InterfaceAddress> interfaceAddresses();

// Picks the address under which other players reach this computer: the first
// address of the interface that carries the default route; else the first
// address of an interface that is up and not loopback; else the first of the
// host name's addresses; else empty text. Pure, so it is tested with a table.
QString chooseLocalAddress(const QString &defaultRouteInterface,
                           const QList<InterfaceAddress> &interfaces,
                           const QStringList &hostNameAddresses);

// The interface of the default route in the text of /proc/net/route: the
// route to 0.0.0.0/0 that is up, with the lowest metric (the first listed of
// equals). Empty when there is none. Routes to 0.0.0.0/1 and the like, as VPN
// clients set them, are not the default route.
QString defaultRouteInterface(const QByteArray &procNetRoute);

// The socket component's local-address operation: gathers the candidates from
// the system (default route, interfaces) and chooses among them. The host name
// is resolved only when no interface gives an address: on Debian it resolves
// to 127.0.1.1, which no other player can reach.
class TPowersock
{
public:
    QString GetLocalIP() const;
};

} // namespace keelstart
