#pragma once

// The contract between the launcher and its router helper: the jobs, the
// port, lease and description they are about, and the report of one job,
// which keelstart-router writes to its pipe and the launcher reads
// (decodeRouterStatus, routerstatus.h). Plain C++, no Qt: both sides use
// this one file.
//
// The format: the lines protocol=none|upnp|natpmp, router=, external=,
// mapping=none|ours|foreign|other, mappedto=, permanent=0|1, until=<seconds
// since the epoch>, refusal=<text>, off=0|1, in this order, each ended by a
// newline. Addresses are strict dotted quads other than 0.0.0.0, or empty;
// mappedto is such an address, optionally followed by ":<port>".

#include <cstddef>
#include <netinet/in.h>
#include <optional>
#include <string>

namespace keelstart::router {

// The game server's UDP port, the one port the jobs map (the launcher's
// SERVER_PORT, statusquery.h, is this one).
inline constexpr int ServerPort = 61503;
// The lease a mapping asks for: it must outlive the launcher, which ends when
// the game starts.
inline constexpr int LeaseSeconds = 6 * 3600;
// What marks a mapping on the router as Keelstart's own.
inline constexpr char Description[] = "Keelstart Anno 1503";

// A router job, named on the helper's command line by actionName():
// "query", "map" or "unmap".
enum class Action { Query, Map, Unmap };
const char *actionName(Action action);
// The job `name` names; none for any other word.
std::optional<Action> parseAction(const std::string &name);

// IPv4 addresses as text, in network byte order (in_addr_t), as the sockets
// take them. No Qt here, so these are the helper's own (inet_pton and
// inet_ntop); the launcher's are in platform/net/ipv4text.h.
//
// "%d.%d.%d.%d"
std::string dotted(in_addr_t address);
// A strict dotted quad, or 0 (also for 0.0.0.0).
in_addr_t parseDotted(const std::string &text);
// A strict dotted quad other than 0.0.0.0 in its one spelling, or empty
// text. The text is read up to a NUL byte, so one with a NUL in it never
// equals its spelling.
std::string validAddress(const std::string &text);

// A report is a few short lines; anything longer is no report.
inline constexpr size_t ROUTER_REPORT_CAP = 4096;

struct Report
{
    std::string protocol = "none"; // none, upnp, natpmp
    std::string router;            // the router's address on the LAN
    std::string external;          // as the router names it; empty when it names none
    std::string mapping = "none";  // none, ours, foreign, other
    std::string mappedTo;          // other: the computer UDP 61503 goes to
    bool permanent = false;
    long long until = 0;           // seconds since the epoch; 0 for none
    std::string refusal;           // the router's reason when it refused to map
    bool switchedOff = false;      // NAT-PMP "not authorized"

    std::string encode() const;
};

// Reads `text` into `report`. Strict: a report over ROUTER_REPORT_CAP bytes,
// one not ended by a newline, a line without a key, a missing, repeated or
// unknown field, a value outside its field's words or an address that is not a
// strict dotted quad makes the whole report invalid (false, `report`
// unchanged). Numbers are read as the launcher always read them: blanks
// around them and a sign allowed, and the value ends at a NUL byte. An until
// of 0 or less is no lease's end (until 0).
bool decodeReport(const std::string &text, Report &report);

// Writes an encoded report whole to `fd` (the helper's standard output, the
// launcher's pipe), taken up again after a signal. False when the pipe took
// it only in part or not at all: the reader then has no report, and says so.
bool writeReport(int fd, const std::string &encoded);

} // namespace keelstart::router
