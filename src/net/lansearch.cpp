#include "lansearch.h"

#include "net/statusquery.h"
#include "platform/net/ipv4text.h"
#include "platform/net/localaddress.h"
#include "platform/net/udp.h"

#include <QHostAddress>

#include <algorithm>
#include <optional>

namespace keelstart {

LanSearch::LanSearch(QObject *parent) : QObject(parent)
{
    // Precise: a coarse timer may move a step by 5 %, early too.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(QueryIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &LanSearch::tick);
}

LanSearch::~LanSearch()
{
    closeSocket();
}

QList<quint32> LanSearch::broadcastAddresses()
{
    return broadcastAddresses(interfaceAddresses());
}

QList<quint32> LanSearch::broadcastAddresses(const QList<InterfaceAddress> &interfaces)
{
    QList<quint32> result;
    for (const InterfaceAddress &entry : interfaces) {
        // A point-to-point link (Tailscale's and WireGuard's tun devices)
        // carries no broadcasts; Qt still gives its address a "broadcast"
        // of its own, the address itself for a /32. It is skipped, as a
        // subnet of one or two addresses (/31, /32) is, whose "broadcast"
        // address would be this computer's own or its one neighbour's.
        if (!entry.up || entry.loopback || entry.pointToPoint || !entry.canBroadcast
            || entry.prefixLength >= 31)
            continue;
        if (entry.broadcast == entry.ip)
            continue;
        const quint32 address = entry.broadcast;
        if (address != 0 && !result.contains(address))
            result.append(address);
    }
    if (!result.contains(0xFFFFFFFFu))
        result.append(0xFFFFFFFFu);
    return result;
}

bool LanSearch::isTailscaleInterface(const QString &interfaceName)
{
    return interfaceName.startsWith(QLatin1String("tailscale"));
}

bool LanSearch::isTailscaleAddress(quint32 ip)
{
    return (ip & 0xFFC00000u) == 0x64400000u; // 100.64.0.0/10
}

bool LanSearch::tailscaleUnreached() const
{
    return m_tailscaleUp
        && std::none_of(m_servers.begin(), m_servers.end(),
                        [](const LanServer &s) { return isTailscaleAddress(s.ip); });
}

void LanSearch::start()
{
    closeSocket();
    m_timer.stop();
    m_servers.clear();
    m_step = 0;
    m_sentAny = false;
    // One look at the interfaces for both, so that they agree.
    const QList<InterfaceAddress> interfaces = interfaceAddresses();
    m_targets = broadcastAddresses(interfaces);
    m_tailscaleUp = false;
    for (const InterfaceAddress &entry : interfaces) {
        if (isTailscaleInterface(entry.interfaceName) && entry.up)
            m_tailscaleUp = true;
    }

    auto *udp = new TNMUDP(this);
    try {
        udp->setLocalPort(SERVER_PORT);
    } catch (...) {
        delete udp;
        throw;
    }
    udp->setRemotePort(SERVER_PORT);
    connect(udp, &TNMUDP::DataReceived, this,
            [this](TNMUDP *sender, int numberBytes, const QString &fromIP, int) {
                datagram(sender, numberBytes, fromIP);
            });
    m_udp = udp;
    m_clock.start();
    sendQueries();
    m_timer.start();
}

void LanSearch::stop()
{
    m_timer.stop();
    closeSocket();
}

void LanSearch::closeSocket()
{
    if (!m_udp)
        return;
    // The socket closes now; the component goes once an event of its own
    // that may be running has returned.
    m_udp->close();
    m_udp->deleteLater();
    m_udp = nullptr;
}

void LanSearch::sendQueries()
{
    for (const quint32 target : std::as_const(m_targets)) {
        if (!m_udp)
            return;
        m_udp->setRemoteHost(dottedQuad(target));
        // A dotted address is sent to without any lookup, and none of these
        // is 0.0.0.0, so the send raises nothing; a broadcast that cannot
        // leave (no route for 255.255.255.255) is only a missing answer,
        // unless none can.
        if (m_udp->SendBuffer(STATUS_QUERY.data(), int(STATUS_QUERY.size())))
            m_sentAny = true;
    }
}

void LanSearch::tick()
{
    if (!m_udp)
        return;
    ++m_step;
    if (m_step < Queries)
        sendQueries();
    if (m_step >= Steps) {
        m_timer.stop();
        closeSocket();
    }
    emit progressed();
    if (m_step >= Steps && !m_udp)
        emit finished();
}

void LanSearch::datagram(TNMUDP *sender, int numberBytes, const QString &fromIP)
{
    if (sender != m_udp)
        return;
    const std::optional<StatusReply> reply = ReceivedStatusReply(*sender, numberBytes);
    if (!reply)
        return;
    const quint32 ip = QHostAddress(fromIP).toIPv4Address();
    const auto at = std::lower_bound(m_servers.begin(), m_servers.end(), ip,
                                     [](const LanServer &s, quint32 a) { return s.ip < a; });
    if (at != m_servers.end() && at->ip == ip)
        return; // listed already: its first answer stands
    const int row = int(at - m_servers.begin());
    m_servers.insert(row, LanServer{ip, fromIP, reply->version, reply->sessionName, int(m_clock.elapsed())});
    emit serverFound(row);
}

} // namespace keelstart
