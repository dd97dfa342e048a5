#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace keelstart {

// One IPv4 address of a network interface, as the system lists it.
struct InterfaceAddress
{
    QString interfaceName;
    QString address; // "%d.%d.%d.%d"
    bool up = false;
    bool loopback = false;
};

// Picks the address under which other players reach this computer: the first
// address of the interface that carries the default route; else the first
// address of an interface that is up and not loopback; else the first of the
// host name's addresses; else empty text. Pure, so it is tested with a table.
QString chooseLocalAddress(const QString &defaultRouteInterface,
                           const QList<InterfaceAddress> &interfaces,
                           const QStringList &hostNameAddresses);

// The socket component's local-address operation: gathers the candidates from
// the system (default route, interfaces, host name) and chooses among them.
class TPowersock
{
public:
    QString GetLocalIP() const;
};

} // namespace keelstart
