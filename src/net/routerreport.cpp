/*
 * Carries the result of a router job across a pipe as key=value lines. Report::encode() makes the
 * text, writeReport() sends it, and decodeReport() checks every field before it hands anything
 * over. The address helpers underneath go through inet_pton and inet_ntop, and decodeReport() uses
 * them to accept an address only in the spelling dotted() would give it. A new field needs a line
 * in encode(), a branch and bit in decodeReport(), and a wider allFields.
 */
#include "routerreport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <netinet/in.h>
#include <unistd.h>

namespace keelstart::router {

std::string dotted(in_addr_t address)
{
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

in_addr_t parseDotted(const std::string &text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return 0;
    return a.s_addr;
}

// Parses and prints again, so a caller can compare the result with its input to learn whether the
// text was exactly one address.
std::string validAddress(const std::string &text)
{
    const in_addr_t address = parseDotted(text);
    return address ? dotted(address) : std::string();
}

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number: blanks before and after, a sign, at least one digit;
// the text ends at a NUL byte. False on overflow of `long long`.
bool readNumber(const std::string &text, long long &value)
{
    // The scan needs no length check: the NUL that ends c_str() is neither blank nor digit, so
    // each loop stops there.
    const char *c = text.c_str();
    while (isBlank(*c))
        ++c;
    bool negative = false;
    if (*c == '+' || *c == '-')
        negative = *c++ == '-';
    if (*c < '0' || *c > '9')
        return false;
    unsigned long long magnitude = 0;
    // The negative side reaches one further: 9223372036854775808 against 9223372036854775807. The
    // subtraction is unsigned because negating LLONG_MIN as a signed value would overflow.
    const unsigned long long limit = negative ? 0ULL - static_cast<unsigned long long>(LLONG_MIN) : LLONG_MAX;
    for (; *c >= '0' && *c <= '9'; ++c) {
        const unsigned digit = unsigned(*c - '0');
        // Tests before multiplying, so magnitude itself never wraps. With the positive limit and
        // magnitude 922337203685477580, a digit 7 still fits, while 8 lowers the right side to
        // 922337203685477579 and is refused.
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    while (isBlank(*c))
        ++c;
    if (*c != '\0')
        return false;
    // The negation is done unsigned, so that the magnitude of LLONG_MIN comes through as well.
    value = negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
    return true;
}

} // namespace

const char *actionName(Action action)
{
    switch (action) {
    case Action::Map: return "map";
    case Action::Unmap: return "unmap";
    case Action::Query: break;
    }
    return "query";
}

std::optional<Action> parseAction(const std::string &name)
{
    // Compares with actionName() instead of a second list of words, so both directions share one
    // spelling. A new Action must be added to this list too.
    for (const Action action : {Action::Query, Action::Map, Action::Unmap}) {
        if (name == actionName(action))
            return action;
    }
    return std::nullopt;
}

// Nothing is escaped, so no value may hold a newline: a refusal of "a\nb" would leave a line "b"
// without a key, and decodeReport() would reject the whole report.
std::string Report::encode() const
{
    std::string text;
    text += "protocol=" + protocol + '\n';
    text += "router=" + router + '\n';
    text += "external=" + external + '\n';
    text += "mapping=" + mapping + '\n';
    text += "mappedto=" + mappedTo + '\n';
    text += std::string("permanent=") + (permanent ? "1" : "0") + '\n';
    text += "until=" + std::to_string(until) + '\n';
    text += "refusal=" + refusal + '\n';
    text += std::string("off=") + (switchedOff ? "1" : "0") + '\n';
    return text;
}

bool decodeReport(const std::string &text, Report &report)
{
    if (text.size() > ROUTER_REPORT_CAP || text.empty() || text.back() != '\n')
        return false;
    Report result;
    // One bit for each of the nine keys: each must come, and only once, so
    // that a repeated line never stands in for a missing one.
    unsigned seen = 0;
    // Nine bits, 0x1FF; it must grow with each key added below.
    constexpr unsigned allFields = (1u << 9) - 1;
    // Without the last newline the split gives no empty line at the end, which would fail for want
    // of a key.
    const std::string body = text.substr(0, text.size() - 1);
    size_t start = 0;
    for (;;) {
        const size_t end = body.find('\n', start);
        const std::string line = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The first equals sign divides the line, so a refusal text may contain more of them.
        const size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0)
            return false;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        // Empty means the router named no address and is accepted; the field then keeps its empty
        // default.
        const auto address = [&value](std::string &into) {
            if (value.empty())
                return true;
            if (validAddress(value) != value)
                return false;
            into = value;
            return true;
        };
        bool ok = true;
        unsigned field = 0;
        if (key == "protocol") {
            field = 1u << 0;
            // "none" is what the report holds before any line.
            if (value == "upnp" || value == "natpmp")
                result.protocol = value;
            else
                ok = value == "none";
        } else if (key == "router") {
            field = 1u << 1;
            ok = address(result.router);
        } else if (key == "external") {
            field = 1u << 2;
            ok = address(result.external);
        } else if (key == "mapping") {
            field = 1u << 3;
            if (value == "ours" || value == "foreign" || value == "other")
                result.mapping = value;
            else
                ok = value == "none";
        } else if (key == "mappedto") {
            field = 1u << 4;
            const size_t colon = value.find(':');
            const std::string host = colon == std::string::npos ? value : value.substr(0, colon);
            ok = value.empty() || validAddress(host) == host;
            if (ok && colon != std::string::npos) {
                long long port = 0;
                ok = readNumber(value.substr(colon + 1), port) && port > 0 && port < 65536;
            }
            result.mappedTo = value;
        } else if (key == "permanent") {
            field = 1u << 5;
            ok = value == "0" || value == "1";
            result.permanent = value == "1";
        } else if (key == "until") {
            field = 1u << 6;
            long long seconds = 0;
            ok = readNumber(value, seconds);
            // Zero and negative numbers are accepted but leave `until` at its default of 0.
            if (ok && seconds > 0)
                result.until = seconds;
        } else if (key == "refusal") {
            field = 1u << 7;
            // The helper's own text: a number and a library's fixed wording.
            ok = value.size() <= 200;
            result.refusal = value;
        } else if (key == "off") {
            field = 1u << 8;
            ok = value == "0" || value == "1";
            result.switchedOff = value == "1";
        } else {
            ok = false;
        }
        // Keys may come in any order, but a bit that is already set means a repeated line.
        if (!ok || (seen & field))
            return false;
        seen |= field;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (seen != allFields)
        return false;
    // A check across two fields, possible only after all lines are read: "other" says the port
    // goes to another computer, so that computer must be named.
    if (result.mapping == "other" && result.mappedTo.empty())
        return false;
    // The one place the caller's report is touched; until here all values went into the local
    // copy.
    report = result;
    return true;
}

// A pipe may take fewer bytes than offered, so the loop moves on by what was written: of 300 bytes
// with 100 taken, the next call offers the remaining 200. A result of 0 counts as failure, so the
// loop cannot spin without progress. Where SIGPIPE is ignored, a reader that has gone shows up as
// a plain false.
bool writeReport(int fd, const std::string &encoded)
{
    const char *data = encoded.data();
    size_t left = encoded.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= size_t(n);
    }
    return true;
}

} // namespace keelstart::router
