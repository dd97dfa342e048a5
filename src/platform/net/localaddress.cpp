/*
 * Finds the IPv4 address to give to other players. GetLocalIP reads the routing table, lists the
 * interfaces' addresses and lets chooseLocalAddress pick by a fixed preference, asking for the
 * host name's addresses only if that pick is empty. Parsing the table and choosing work on their
 * arguments alone, so neither touches the system.
 */
#include "localaddress.h"

#include "ipv4text.h"

#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>

#include <limits>

namespace keelstart {

namespace {

constexpr unsigned RouteUp = 0x0001; // RTF_UP

QStringList hostNameAddresses()
{
    QStringList result;
    const QHostInfo info = QHostInfo::fromName(QHostInfo::localHostName());
    const QList<QHostAddress> addresses = info.addresses();
    for (const QHostAddress &address : addresses) {
        bool isIpv4 = false;
        // An IPv4-mapped IPv6 address converts as well; any other IPv6 address clears the flag and
        // is skipped. A failed lookup has no addresses, so the list stays empty.
        const quint32 ipv4 = address.toIPv4Address(&isIpv4);
        if (isIpv4)
            result.append(dottedQuad(ipv4));
    }
    return result;
}

} // namespace

QList<InterfaceAddress> interfaceAddresses()
{
    QList<InterfaceAddress> result;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const QNetworkInterface::InterfaceFlags flags = interface.flags();
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        // An interface with two IPv4 addresses yields two entries with the same name and flags.
        for (const QNetworkAddressEntry &entry : entries) {
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            InterfaceAddress address;
            address.interfaceName = interface.name();
            address.ip = entry.ip().toIPv4Address();
            address.address = dottedQuad(address.ip);
            address.up = flags.testFlag(QNetworkInterface::IsUp);
            address.loopback = flags.testFlag(QNetworkInterface::IsLoopBack);
            address.pointToPoint = flags.testFlag(QNetworkInterface::IsPointToPoint);
            address.canBroadcast = flags.testFlag(QNetworkInterface::CanBroadcast);
            address.netmask = entry.netmask().toIPv4Address();
            address.prefixLength = entry.prefixLength();
            const QHostAddress broadcast = entry.broadcast();
            // Without an IPv4 broadcast address the field keeps its default 0.
            if (broadcast.protocol() == QAbstractSocket::IPv4Protocol)
                address.broadcast = broadcast.toIPv4Address();
            result.append(address);
        }
    }
    return result;
}

QString defaultRouteInterface(const QByteArray &procNetRoute)
{
    const QList<QByteArray> lines = procNetRoute.split('\n');
    if (lines.isEmpty())
        return {};
    // Columns are found by their header names, not by fixed positions; simplified() folds tabs and
    // padding into single blanks, so split() gives one field per column.
    const QList<QByteArray> header = lines.first().simplified().split(' ');
    const qsizetype ifaceColumn = header.indexOf("Iface");
    const qsizetype destinationColumn = header.indexOf("Destination");
    const qsizetype flagsColumn = header.indexOf("Flags");
    const qsizetype metricColumn = header.indexOf("Metric");
    const qsizetype maskColumn = header.indexOf("Mask");
    if (ifaceColumn < 0 || destinationColumn < 0 || flagsColumn < 0 || metricColumn < 0
        || maskColumn < 0)
        return {};
    // One past the rightmost column needed: with Mask at index 7 a line must have 8 fields.
    // Shorter lines, such as the empty one after the last newline, are skipped before at() could
    // run out of range.
    const qsizetype columns = std::max({ifaceColumn, destinationColumn, flagsColumn,
                                        metricColumn, maskColumn}) + 1;

    QString best;
    qulonglong bestMetric = std::numeric_limits<qulonglong>::max();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() < columns)
            continue;
        bool ok = false;
        const uint destination = fields.at(destinationColumn).toUInt(&ok, 16);
        if (!ok || destination != 0)
            continue;
        const uint mask = fields.at(maskColumn).toUInt(&ok, 16);
        if (!ok || mask != 0)
            continue;
        const uint flags = fields.at(flagsColumn).toUInt(&ok, 16);
        if (!ok || !(flags & RouteUp))
            continue;
        // The metric is read as decimal, unlike the hexadecimal fields above.
        const qulonglong metric = fields.at(metricColumn).toULongLong(&ok);
        if (!ok)
            continue;
        // The strict comparison keeps the first of equals: metrics 600, 100, 100 select the second
        // route. The isEmpty() test accepts the first usable route even if its metric equals the
        // starting maximum.
        if (best.isEmpty() || metric < bestMetric) {
            best = QString::fromUtf8(fields.at(ifaceColumn));
            bestMetric = metric;
        }
    }
    return best;
}

QString chooseLocalAddress(const QString &defaultRouteInterface,
                           const QList<InterfaceAddress> &interfaces,
                           const QStringList &hostNameAddresses)
{
    if (!defaultRouteInterface.isEmpty()) {
        for (const InterfaceAddress &candidate : interfaces) {
            // The up flag is not consulted here. A route interface without a listed IPv4 address
            // falls through to the next rule.
            if (candidate.interfaceName == defaultRouteInterface)
                return candidate.address;
        }
    }
    for (const InterfaceAddress &candidate : interfaces) {
        if (candidate.up && !candidate.loopback)
            return candidate.address;
    }
    // value(0) returns empty text for an empty list, where at(0) would be out of range.
    return hostNameAddresses.value(0);
}

QString TPowersock::GetLocalIP() const
{
    QString routeInterface;
    QFile routes(QStringLiteral("/proc/net/route"));
    // If the table can't be opened, the name stays empty and the choice starts with the first
    // interface that is up and not loopback.
    if (routes.open(QIODevice::ReadOnly))
        routeInterface = defaultRouteInterface(routes.readAll());
    const QList<InterfaceAddress> interfaces = interfaceAddresses();
    // The empty list stands in for the host name's addresses, because QHostInfo::fromName blocks
    // until its lookup ends.
    const QString address = chooseLocalAddress(routeInterface, interfaces, {});
    if (!address.isEmpty())
        return address;
    // The interface rules have already found nothing for these same arguments, so this yields the
    // first host name address or empty text.
    return chooseLocalAddress(routeInterface, interfaces, hostNameAddresses());
}

} // namespace keelstart
