#pragma once

// The home router's view of UDP port 61503, asked over UPnP-IGD and NAT-PMP
// by the helper program keelstart-router (routerexchange.h says how).
//
// Contract:
// - A job (query, map or unmap) runs in keelstart-router, spawned with
//   posix_spawn; nothing of the launcher runs in a copy of its process. The
//   helper writes one report (below) to a pipe and ends.
// - Every job ends within ROUTER_TIMEOUT_MS: the helper keeps its own waits
//   inside that time, and the mapper ends it when it is over. A job that ran
//   out of time, or whose answer is not a valid report, finds no router; a
//   job that cannot start (no pipe, no helper) reports why (`failure`).
// - A query ends at once when it is cancelled, replaced or its mapper goes,
//   and dies with the launcher. A map or unmap job is never cut short: a
//   later job waits for it, a cancelled one finishes without reporting, and
//   one still under way when the launcher ends finishes on its own.
// - With the environment variable KEELSTART_NO_ROUTER set, nothing is sent:
//   every job finds no router. The tests of the window run so, since no
//   packet of theirs may leave the machine.
// - Nothing is mapped but by a Map job. Map never takes over a mapping of
//   UDP 61503 to another computer, nor one to this computer that another
//   program made (another description); Unmap removes only Keelstart's own.
//
// The report: the lines protocol=none|upnp|natpmp, router=, external=,
// mapping=none|ours|foreign|other, mappedto=, permanent=0|1, until=<seconds
// since the epoch>, refusal=<text>, off=0|1, in this order.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <sys/types.h>

class QSocketNotifier;
class QTimer;

namespace keelstart {

struct InterfaceAddress;

inline constexpr int ROUTER_TIMEOUT_MS = 5000;
// The helper's own budget: the rest of ROUTER_TIMEOUT_MS is its start and end.
inline constexpr int ROUTER_HELPER_BUDGET_MS = ROUTER_TIMEOUT_MS - 300;
// The lease asked for: the mapping must outlive the launcher, which ends when
// the game starts.
inline constexpr int MAP_LEASE_SECONDS = 6 * 3600;
inline constexpr char MAP_DESCRIPTION[] = "Keelstart Anno 1503";

enum class PortAction { Query, Map, Unmap };

// What the router said. Addresses are strict dotted quads or empty.
struct RouterStatus
{
    enum class Protocol { None, Upnp, NatPmp };
    // Ours: made by Keelstart for this computer; Foreign: to this computer's
    // port 61503, made by another program; Other: to another computer.
    enum class Mapping { None, Ours, Foreign, Other };

    Protocol protocol = Protocol::None;
    QString routerAddress;   // the router's address on the LAN
    QString externalAddress; // as the router names it; empty when it names none
    Mapping mapping = Mapping::None;
    QString mappedTo;        // Other: the computer UDP 61503 goes to
    bool permanent = false;  // Ours: no lease, the mapping stays
    QDateTime until;         // Ours and not permanent: the lease's end
    QString refusal;         // the router's reason when it refused to map
    bool switchedOff = false; // NAT-PMP answered "not authorized": its owner switched it off
    QString failure;         // set locally: why the job could not start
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

// The helper program: beside the executable (the build tree), else in
// ../lib/keelstart/ from there (installed). Tests may point it elsewhere.
QString routerHelper();
void setRouterHelper(const QString &path);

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

    // Starts `action` for this computer's LAN address. A running query ends
    // first; a running map or unmap job is waited for, and then this one
    // runs (only the last one asked for).
    void start(PortAction action, const QString &lanAddress);
    // Ends a running query at once; a map or unmap job finishes unreported.
    // Either way nothing more is reported.
    void cancel();
    // A job runs, reported or not.
    bool running() const { return m_child > 0; }
    // Whether a finished signal is still to come.
    bool reporting() const { return running() && !m_quiet; }
    // The running job's action (or the last one's).
    PortAction action() const { return m_action; }
    // The running job's helper process, or -1.
    pid_t jobProcess() const { return m_child; }
    // How the last helper that reported ended (a wait status), or -1 when
    // it was ended for it.
    int lastExitStatus() const { return m_exitStatus; }
    // The last reported status (protocol None before the first).
    const RouterStatus &lastStatus() const { return m_last; }

signals:
    void finished(const keelstart::RouterStatus &status);

private:
    void spawn(PortAction action, const QString &lanAddress);
    void readReport();
    void finish(bool timedOut);
    void endChild(bool kill);
    void report(const RouterStatus &status);

    pid_t m_child = -1;
    int m_exitStatus = -1;
    quint64 m_generation = 0;
    PortAction m_action = PortAction::Query;
    bool m_quiet = false;
    struct Queued
    {
        PortAction action;
        QString lanAddress;
    };
    std::optional<Queued> m_queued;
    int m_readFd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_deadline;
    QByteArray m_report;
    RouterStatus m_last;
};

// The router line of the window: the running job, the last status and the
// echo page's address, and the one text made of them. The window shows
// text() and toolTip() whenever changed() is emitted, and nothing else.
class PortStatus : public QObject
{
    Q_OBJECT
public:
    explicit PortStatus(QObject *owner);

    // The server's addresses are shown: asks (or maps, with `map`) unless a
    // job is under way, which then gives the line.
    void refresh(bool map, const QString &lanAddress);
    // The box changed: maps or removes Keelstart's mapping.
    void setMapping(bool map, const QString &lanAddress);
    // The line goes: a query ends, a mapping job finishes unreported.
    void hide();
    // The launcher is about to end (the game starts): a query ends and its
    // line goes; a mapping job goes on, and reports if the launcher stays; a
    // verdict already shown stays.
    void leave();
    void setEchoAddress(const QString &address);

    QString text() const { return m_text; }
    QString toolTip() const { return m_toolTip; }
    bool running() const { return m_mapper->running(); }
    PortMapper *mapper() const { return m_mapper; }

signals:
    void changed();

private:
    enum class Line { Empty, Asking, Verdict };
    void start(PortAction action, const QString &lanAddress);
    void update();

    PortMapper *m_mapper;
    Line m_line = Line::Empty;
    QString m_echo;
    QString m_text;
    QString m_toolTip;
    QString m_shownToolTip;
};

} // namespace keelstart
