#pragma once

// The home router's view of UDP port 61503: asked over UPnP-IGD
// (libminiupnpc) and, where no UPnP router answers, NAT-PMP (libnatpmp).
//
// Contract:
// - A job (query, map or unmap) runs in a child process of its own, forked
//   from the caller, so that the caller's thread never waits: the libraries
//   block in their own waits, and only a process can be ended at any moment
//   without leaving a thread or a socket behind. cancel(), a new job and the
//   destruction of the PortMapper end a running job at once (SIGKILL, then
//   the child is reaped); the child also dies with the launcher.
// - Every job ends within ROUTER_TIMEOUT_MS: the child keeps its own waits
//   inside that time, and the parent kills it when it is over. A job that
//   ran out of time, or whose answer is not a valid report, finds no router.
// - With the environment variable KEELSTART_NO_ROUTER set, nothing is sent:
//   every job finds no router. The tests of the window run so, since no
//   packet of theirs may leave the machine.
// - Nothing is mapped but by a Map job. Map never takes over a mapping of
//   UDP 61503 to another computer; Unmap removes only the mapping of UDP
//   61503 to `lanAddress`, port 61503.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <sys/types.h>

class QSocketNotifier;
class QTimer;

namespace keelstart {

struct InterfaceAddress;

inline constexpr int ROUTER_TIMEOUT_MS = 5000;
// How long a UPnP discovery listens for routers' answers.
inline constexpr int UPNP_DISCOVERY_MS = 2000;
// The lease asked for: the mapping must outlive the launcher, which ends when
// the game starts.
inline constexpr int MAP_LEASE_SECONDS = 6 * 3600;
inline constexpr char MAP_DESCRIPTION[] = "Keelstart Anno 1503";

enum class PortAction { Query, Map, Unmap };

// What the router said. Addresses are strict dotted quads or empty.
struct RouterStatus
{
    enum class Protocol { None, Upnp, NatPmp };
    enum class Mapping { None, Ours, Other };

    Protocol protocol = Protocol::None;
    QString routerAddress;   // the router's address on the LAN
    QString externalAddress; // as the router names it; empty when it names none
    Mapping mapping = Mapping::None;
    QString mappedTo;        // Other: the computer UDP 61503 goes to
    bool permanent = false;  // Ours: no lease, the mapping stays
    QDateTime until;         // Ours and not permanent: the lease's end
    QString refusal;         // the router's reason when it refused to map
    bool canceled = false;   // the job was ended before it had an answer
};

// The line the window shows for `status`. `echoAddress` is the Internet
// address the echo page found (may be empty); a public router address that
// differs from it means a second router in between.
QString portStatusText(const RouterStatus &status, const QString &echoAddress);

// True for a strict dotted quad outside 0/8, 10/8, 100.64/10, 127/8,
// 169.254/16, 172.16/12, 192.168/16 and 224/3: an address other players on
// the Internet can send to.
bool isPublicIpv4(const QString &address);

// The IPv4 addresses of VPN interfaces (WireGuard, tun/tap, Tailscale,
// ZeroTier), told by the interface's name, among `interfaces`.
QList<InterfaceAddress> vpnAddresses(const QList<InterfaceAddress> &interfaces);
// The same for this computer's interfaces, as "name: address" lines.
QString vpnAddressText();

// The exchange itself, as the child runs it: blocks for up to about
// `budgetMs` and returns its report. Callers use PortMapper; tests may call
// it directly.
QByteArray routerExchange(PortAction action, const QByteArray &lanAddress, int budgetMs);
// Reads a report into `status`. Strict: a report over 4 KiB, a missing or
// unknown field, or an address that is not a strict dotted quad makes the
// whole report invalid (false, `status` unchanged).
bool decodeRouterStatus(const QByteArray &report, RouterStatus &status);

class PortMapper : public QObject
{
    Q_OBJECT
public:
    explicit PortMapper(QObject *owner);
    ~PortMapper() override;

    // Ends a running job and starts `action` for this computer's LAN address.
    void start(PortAction action, const QString &lanAddress);
    // Ends a running job at once; it reports nothing.
    void cancel();
    bool running() const { return m_child > 0; }
    // The last finished job's status (protocol None before the first).
    const RouterStatus &lastStatus() const { return m_last; }

signals:
    void finished(const keelstart::RouterStatus &status);

private:
    void readReport();
    void finish(bool timedOut);
    void endChild();

    pid_t m_child = -1;
    int m_readFd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_deadline;
    QByteArray m_report;
    RouterStatus m_last;
};

} // namespace keelstart
