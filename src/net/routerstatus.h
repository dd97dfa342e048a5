#pragma once

// What a router job found, as the launcher holds it: the router's protocol,
// addresses, the mapping of UDP 61503 and its lease, read from the helper's
// report (routerreport.h, the format both sides share).

#include "net/routerreport.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace keelstart {

inline constexpr int ROUTER_TIMEOUT_MS = 5000;
// The helper's own budget: the rest of ROUTER_TIMEOUT_MS is its start and end.
inline constexpr int ROUTER_HELPER_BUDGET_MS = ROUTER_TIMEOUT_MS - 300;
// The lease asked for, and the jobs: the helper's (routerreport.h).
inline constexpr int MAP_LEASE_SECONDS = router::LeaseSeconds;
using PortAction = router::Action;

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

// Reads a report (routerreport.h) into `status`. Strict: a report over
// 4 KiB, a missing, repeated or unknown field, or an address that is not a
// strict dotted quad makes the whole report invalid (false, `status`
// unchanged).
bool decodeRouterStatus(const QByteArray &report, RouterStatus &status);

} // namespace keelstart
