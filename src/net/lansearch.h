#pragma once

// Finding the game servers of the LAN by broadcast.
//
// A game server answers the status query on UDP 61503 from a socket bound to
// every address, so it also hears the query sent to its LAN's broadcast
// address. A search sends the status query three times, 0.5 s apart, to the
// broadcast address of every IPv4 interface that is up and can broadcast
// (not loopback, not point to point) and to 255.255.255.255, from local port 61503 (a port the system chooses when
// 61503 is taken, as in a server test), and listens for 2 s after the last
// query: 3 s in all. Broadcasts do not cross routers, so only servers on the
// same LAN segment answer.
//
// A datagram counts as a server's answer when ParseStatusReply accepts it,
// whatever port it came from; a sender already listed counts once (its first
// answer). Junk, the search's own queries coming back, oversized and failed
// receives are passed over.
//
// VPNs: the broadcast address of a VPN interface that has one (ZeroTier's
// zt*, Hamachi's ham0: virtual Ethernets that carry broadcasts) is asked like
// any LAN's. Tailscale's interface (tailscale*) is point to point and carries
// no broadcasts, so no server behind it can answer a search; a search that
// ran while one was up tells so (tailscaleUnreached()), so that the player
// types the host's Tailscale address instead.
//
// Everything runs on the caller's thread, driven by its event loop; the
// signals come from there too. A slot may stop() the search, or start() a new
// one, from inside any of them.

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

namespace keelstart {

class TNMUDP;
struct InterfaceAddress;

// One server that answered.
struct LanServer
{
    quint32 ip = 0;       // host byte order; the order of the list
    QString address;      // "%d.%d.%d.%d", as one would type it
    QByteArray version;   // as the server sent them: Windows-1252
    QByteArray sessionName;
    int replyMs = 0;      // from the search's first query to this server's first answer
};

class LanSearch : public QObject
{
    Q_OBJECT
public:
    static constexpr int Queries = 3;
    static constexpr int QueryIntervalMs = 500;
    static constexpr int ListenAfterMs = 2000;
    // The search advances in steps of QueryIntervalMs: queries go out at
    // steps 0, 1 and 2, and it ends at the last step.
    static constexpr int Steps = (Queries - 1) + ListenAfterMs / QueryIntervalMs;

    explicit LanSearch(QObject *parent = nullptr);
    ~LanSearch() override;

    // Starts a search; one still running is ended first (as by stop()), and
    // the list is emptied. Sends the first queries before it returns. Raises
    // UDPSockError when no socket can be had at all; nothing runs then.
    void start();

    // Ends a running search at once: the socket is closed (the port is free
    // again before this returns), no datagram goes out afterwards and no
    // further signal comes. The servers found so far stay listed. Does
    // nothing when no search runs.
    void stop();

    bool running() const { return m_udp != nullptr; }

    // Steps done, 0 to Steps.
    int step() const { return m_step; }

    // The servers that answered so far, sorted by address.
    const QList<LanServer> &servers() const { return m_servers; }

    // No query of the search has left this computer so far: the system
    // refused every one (no interface with an address but loopback, no route:
    // "Network is unreachable"). After a search that has ended, there was no
    // network to search.
    bool noNetwork() const { return !m_sentAny; }

    // A Tailscale interface was up as the search started, and none of the
    // servers found has a Tailscale address (100.64.0.0/10): servers in the
    // tailnet cannot have been found. False while no search has started.
    bool tailscaleUnreached() const;

    // Whether an interface of that name is Tailscale's (tailscale0, ...).
    static bool isTailscaleInterface(const QString &interfaceName);
    // Whether the address (host byte order) lies in the range Tailscale
    // gives its devices, 100.64.0.0/10.
    static bool isTailscaleAddress(quint32 ip);

    // Where the queries go: the broadcast address of every IPv4 interface
    // that is up, can broadcast and is not loopback, then 255.255.255.255;
    // each once, in host byte order. Point-to-point links and /31 and /32
    // subnets have no broadcast address and are skipped. The first form
    // takes them from `interfaces`, the second lists this computer's.
    static QList<quint32> broadcastAddresses(const QList<InterfaceAddress> &interfaces);
    static QList<quint32> broadcastAddresses();

signals:
    // A server answered for the first time; it now stands at `row` of servers().
    void serverFound(int row);
    // One more step is done (step() tells which).
    void progressed();
    // The search has ended by itself, its time being over; not sent by stop().
    void finished();

private:
    void sendQueries();
    void tick();
    void datagram(TNMUDP *sender, int numberBytes, const QString &fromIP);
    void closeSocket();

    TNMUDP *m_udp = nullptr;
    QTimer m_timer;
    QElapsedTimer m_clock;
    QList<quint32> m_targets;
    QList<LanServer> m_servers;
    int m_step = 0;
    bool m_sentAny = false;
    bool m_tailscaleUp = false;
};

} // namespace keelstart
