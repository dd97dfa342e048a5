#include "routerexchange.h"

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace keelstart::router {

namespace {

constexpr int ServerPort = 61503;
constexpr int LeaseSeconds = 6 * 3600;
const char Description[] = "Keelstart Anno 1503";
const char IgdType[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

// How long a NAT-PMP answer waits for the gateway's IGD before it gives the
// verdict: the gateway's search answer and description come within
// milliseconds when it speaks UPnP, and UPnP can tell whose a mapping is.
constexpr long long NatPmpGraceMs = 250;
// Each device's share of the time for its description.
constexpr long long DescriptionShareMs = 1200;
constexpr size_t MaxDevices = 16;
// The longest wait for one SOAP answer: a router gives it in milliseconds.
constexpr long long SoapShareMs = 1500;

// UPnP's answers that change what happens next.
constexpr int OnlyPermanentLeasesSupported = 725;
constexpr int NoSuchEntryInArray = 714;

long long nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string dotted(in_addr_t address)
{
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// A strict dotted quad, or 0.
in_addr_t parseDotted(const std::string &text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return 0;
    return a.s_addr;
}

// An address a host can have: not 0/8, 127/8 or 224/3 (multicast, reserved
// and the broadcast address).
bool isUnicast(in_addr_t address)
{
    const uint32_t a = ntohl(address);
    return (a >> 24) != 0 && (a >> 24) != 127 && (a >> 29) != 7;
}

struct Report
{
    std::string protocol = "none";
    std::string router;
    std::string external;
    std::string mapping = "none";
    std::string mappedTo;
    bool permanent = false;
    long long until = 0;
    std::string refusal;
    bool switchedOff = false;

    std::string encode() const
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
};

// ---------------------------------------------------------------------------
// The network around this computer

struct LocalInterface
{
    unsigned index = 0;
    in_addr_t address = 0;
    in_addr_t mask = 0;
    in_addr_t peer = 0; // a point-to-point link's other end
    bool multicast = false;
};

std::vector<LocalInterface> localInterfaces()
{
    std::vector<LocalInterface> result;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return result;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)
            || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        LocalInterface local;
        local.index = if_nametoindex(i->ifa_name);
        local.address = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
        if (i->ifa_netmask)
            local.mask = reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr;
        if ((i->ifa_flags & IFF_POINTOPOINT) && i->ifa_dstaddr && i->ifa_dstaddr->sa_family == AF_INET)
            local.peer = reinterpret_cast<sockaddr_in *>(i->ifa_dstaddr)->sin_addr.s_addr;
        local.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
        result.push_back(local);
    }
    freeifaddrs(list);
    return result;
}

// True when `sender` lies on the LAN of interface `index`: in one of its
// subnets (not its own address), or its point-to-point peer.
bool onLanOf(const std::vector<LocalInterface> &interfaces, unsigned index, in_addr_t sender)
{
    for (const LocalInterface &local : interfaces) {
        if (local.index != index || sender == local.address)
            continue;
        if (local.peer && sender == local.peer)
            return true;
        if (!local.peer && local.mask != 0xFFFFFFFFu && (sender & local.mask) == (local.address & local.mask))
            return true;
    }
    return false;
}

// The default route's gateway with the lowest metric, from the kernel's table.
in_addr_t defaultGateway()
{
    FILE *f = std::fopen("/proc/net/route", "re");
    if (!f)
        return 0;
    char line[256];
    in_addr_t best = 0;
    unsigned long bestMetric = ~0UL;
    while (std::fgets(line, sizeof line, f)) {
        char name[64];
        unsigned long destination = 0, gateway = 0, flags = 0, refs = 0, use = 0, metric = 0, mask = 0;
        if (std::sscanf(line, "%63s %lx %lx %lx %lu %lu %lu %lx", name, &destination, &gateway, &flags, &refs, &use,
                        &metric, &mask)
            != 8)
            continue;
        // RTF_UP | RTF_GATEWAY
        if (destination == 0 && mask == 0 && (flags & 3) == 3 && gateway != 0 && metric < bestMetric) {
            best = static_cast<in_addr_t>(gateway);
            bestMetric = metric;
        }
    }
    std::fclose(f);
    return best;
}

int udpSocket()
{
    return socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// ---------------------------------------------------------------------------
// HTTP, as IGDs speak it: one request per connection, a reply read into at
// most ROUTER_REPLY_CAP bytes.

struct Url
{
    in_addr_t host = 0;
    int port = 80;
    std::string path;
};

// "http://a.b.c.d[:port]/path" with a dotted-quad host; anything else fails.
bool parseUrl(const char *text, Url &url)
{
    if (!text || std::strncmp(text, "http://", 7) != 0)
        return false;
    const char *host = text + 7;
    const char *end = host;
    while (*end && *end != ':' && *end != '/')
        ++end;
    url.host = parseDotted(std::string(host, end));
    if (!url.host)
        return false;
    url.port = 80;
    if (*end == ':') {
        char *after = nullptr;
        const long port = std::strtol(end + 1, &after, 10);
        if (after == end + 1 || port <= 0 || port > 65535 || (*after && *after != '/'))
            return false;
        url.port = int(port);
        end = after;
    }
    url.path = *end ? end : "/";
    for (char c : url.path) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
            return false;
    }
    return true;
}

} // namespace

ReplyState readHttpReply(const std::string &in, bool atEnd, HttpReply &reply)
{
    const ReplyState notYet = atEnd ? ReplyState::Invalid : ReplyState::Incomplete;
    const size_t headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return notYet;
    int major = 0, minor = 0, code = 0;
    if (std::sscanf(in.c_str(), "HTTP/%d.%d %d", &major, &minor, &code) != 3 || code < 100 || code > 599)
        return ReplyState::Invalid;
    bool chunked = false;
    long long length = -1;
    size_t at = in.find("\r\n") + 2;
    while (at < headEnd) {
        const size_t end = in.find("\r\n", at);
        std::string line = in.substr(at, end - at);
        at = end + 2;
        std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (line.rfind("content-length:", 0) == 0) {
            char *after = nullptr;
            const long long value = std::strtoll(line.c_str() + 15, &after, 10);
            length = value >= 0 ? value : -1;
        } else if (line.rfind("transfer-encoding:", 0) == 0 && line.find("chunked") != std::string::npos) {
            chunked = true;
        }
    }
    const size_t bodyStart = headEnd + 4;
    if (chunked) {
        std::string decoded;
        size_t next = bodyStart;
        for (;;) {
            const size_t lineEnd = in.find("\r\n", next);
            if (lineEnd == std::string::npos)
                return notYet;
            char *after = nullptr;
            const unsigned long long size = std::strtoull(in.c_str() + next, &after, 16);
            if (after == in.c_str() + next || size > size_t(ROUTER_REPLY_CAP))
                return ReplyState::Invalid;
            if (size == 0) {
                reply.status = code;
                reply.body = std::move(decoded);
                return ReplyState::Whole;
            }
            if (lineEnd + 2 + size + 2 > in.size())
                return notYet;
            decoded.append(in, lineEnd + 2, size);
            next = lineEnd + 2 + size + 2;
        }
    }
    if (length >= 0) {
        if (in.size() - bodyStart < static_cast<unsigned long long>(length))
            return notYet;
        reply.status = code;
        reply.body = in.substr(bodyStart, size_t(length));
        return ReplyState::Whole;
    }
    if (!atEnd)
        return ReplyState::Incomplete;
    reply.status = code;
    reply.body = in.substr(bodyStart);
    return ReplyState::Whole;
}

namespace {

class HttpExchange
{
public:
    ~HttpExchange() { closeSocket(); }

    bool begin(const Url &url, const std::string &request, long long deadline)
    {
        m_deadline = deadline;
        m_request = request;
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return fail();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = url.host;
        to.sin_port = htons(uint16_t(url.port));
        if (connect(m_fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)
            return fail();
        return true;
    }

    bool finished() const { return m_done || m_failed; }
    bool ok() const { return m_done; }
    int status() const { return m_status; }
    const std::string &body() const { return m_body; }
    int fd() const { return m_fd; }
    long long deadline() const { return m_deadline; }
    short events() const { return m_sent < m_request.size() ? POLLOUT : POLLIN; }
    // The local address of the connection (this computer's on the LAN).
    in_addr_t localAddress() const { return m_local; }

    void timeIsUp()
    {
        if (!finished())
            fail();
    }

    void onReady(short revents)
    {
        if (finished())
            return;
        if (m_sent < m_request.size()) {
            if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                fail();
                return;
            }
            const ssize_t n = send(m_fd, m_request.data() + m_sent, m_request.size() - m_sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            if (n <= 0) {
                fail();
                return;
            }
            if (m_sent == 0) {
                sockaddr_in local{};
                socklen_t length = sizeof local;
                if (getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &length) == 0)
                    m_local = local.sin_addr.s_addr;
            }
            m_sent += size_t(n);
            return;
        }
        char buffer[4096];
        for (;;) {
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            if (n < 0) {
                fail();
                return;
            }
            if (n == 0) {
                complete(true);
                return;
            }
            if (m_in.size() + size_t(n) > size_t(ROUTER_REPLY_CAP)) {
                fail(); // over the cap: no answer
                return;
            }
            m_in.append(buffer, size_t(n));
            if (complete(false))
                return;
        }
    }

private:
    bool fail()
    {
        m_failed = true;
        closeSocket();
        return false;
    }

    void closeSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Whether the reply is whole or can never be; at the end of the
    // stream it is one or the other.
    bool complete(bool atEnd)
    {
        HttpReply reply;
        switch (readHttpReply(m_in, atEnd, reply)) {
        case ReplyState::Incomplete:
            return false;
        case ReplyState::Invalid:
            fail();
            return true;
        case ReplyState::Whole:
            break;
        }
        m_status = reply.status;
        m_body = std::move(reply.body);
        return succeed();
    }

    bool succeed()
    {
        m_done = true;
        m_in.clear();
        m_in.shrink_to_fit();
        closeSocket();
        return true;
    }

    int m_fd = -1;
    long long m_deadline = 0;
    std::string m_request;
    size_t m_sent = 0;
    std::string m_in;
    std::string m_body;
    int m_status = 0;
    bool m_done = false;
    bool m_failed = false;
    in_addr_t m_local = 0;
};

std::string hostHeader(const Url &url)
{
    return dotted(url.host) + ':' + std::to_string(url.port);
}

// Runs one exchange to its end or to its deadline.
void runToEnd(HttpExchange &http)
{
    while (!http.finished()) {
        const long long left = http.deadline() - nowMs();
        if (left <= 0) {
            http.timeIsUp();
            return;
        }
        pollfd fd{http.fd(), http.events(), 0};
        const int r = poll(&fd, 1, int(std::min<long long>(left, 1000)));
        if (r > 0)
            http.onReady(fd.revents);
    }
}

// ---------------------------------------------------------------------------
// UPnP-IGD

struct Igd
{
    in_addr_t address = 0;
    Url control;
    std::string serviceType;
};

// A service type fit to be repeated in a SOAP action: letters, digits and
// the punctuation of a URN.
bool plainServiceType(const char *type)
{
    if (!type || !*type || std::strlen(type) > 200)
        return false;
    for (const char *c = type; *c; ++c) {
        if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != ':' && *c != '-' && *c != '.' && *c != '_')
            return false;
    }
    return std::strstr(type, "WANIPConnection") || std::strstr(type, "WANPPPConnection");
}

// A device's description read into `igd`: a WAN connection service whose
// control address lies on the device itself.
bool readDescription(const std::string &body, const Url &where, in_addr_t device, Igd &igd)
{
    if (body.empty() || body.size() > size_t(ROUTER_REPLY_CAP))
        return false;
    IGDdatas data{};
    parserootdesc(body.data(), int(body.size()), &data);
    if (!plainServiceType(data.first.servicetype))
        return false;
    const std::string descUrl = "http://" + hostHeader(where) + where.path;
    UPNPUrls urls{};
    GetUPNPUrls(&urls, &data, descUrl.c_str(), 0);
    Url control;
    const bool ok = parseUrl(urls.controlURL, control) && control.host == device;
    FreeUPNPUrls(&urls);
    if (!ok)
        return false;
    igd.address = device;
    igd.control = control;
    igd.serviceType = data.first.servicetype;
    return true;
}

struct SoapResult
{
    bool answered = false; // a SOAP reply came, success or fault
    int error = 0;         // the UPnP error code of a fault; 0 on success
    NameValueParserData values{};
    bool parsed = false;

    SoapResult() = default;
    SoapResult(const SoapResult &) = delete;
    SoapResult &operator=(const SoapResult &) = delete;
    ~SoapResult()
    {
        if (parsed)
            ClearNameValueList(&values);
    }

    std::string value(const char *name)
    {
        const char *v = parsed ? GetValueFromNameValueList(&values, name) : nullptr;
        return v ? v : "";
    }
};

void soap(const Igd &igd, const char *action, const std::vector<std::pair<const char *, std::string>> &args,
          long long deadline, SoapResult &result, in_addr_t *local = nullptr)
{
    std::string body = "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
    body += action;
    body += " xmlns:u=\"" + igd.serviceType + "\">";
    for (const auto &[name, value] : args)
        body += std::string("<") + name + '>' + value + "</" + name + '>';
    body += std::string("</u:") + action + "></s:Body></s:Envelope>\r\n";
    std::string request = "POST " + igd.control.path + " HTTP/1.1\r\nHost: " + hostHeader(igd.control)
                          + "\r\nUser-Agent: Keelstart UPnP/1.1\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                            "SOAPAction: \"" + igd.serviceType + '#' + action + "\"\r\nContent-Length: "
                          + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    HttpExchange http;
    if (!http.begin(igd.control, request, std::min(deadline, nowMs() + SoapShareMs)))
        return;
    runToEnd(http);
    if (local)
        *local = http.localAddress();
    if (!http.ok() || (http.status() != 200 && http.status() != 500))
        return;
    ParseNameValue(http.body().data(), int(http.body().size()), &result.values);
    result.parsed = true;
    if (http.status() == 200) {
        result.answered = true;
        return;
    }
    const std::string code = result.value("errorCode");
    char *after = nullptr;
    const long error = std::strtol(code.c_str(), &after, 10);
    if (!code.empty() && *after == '\0' && error > 0 && error < 10000) {
        result.answered = true;
        result.error = int(error);
    }
}

std::string upnpErrorText(int code)
{
    const char *text = code > 0 ? strupnperror(code) : nullptr;
    std::string result = std::to_string(code);
    if (text)
        result += std::string(" ") + text;
    return result;
}

void readMapping(const Igd &igd, const std::string &lan, long long deadline, Report &report)
{
    report.mapping = "none";
    report.mappedTo.clear();
    report.permanent = false;
    report.until = 0;
    SoapResult r;
    soap(igd, "GetSpecificPortMappingEntry",
         {{"NewRemoteHost", ""}, {"NewExternalPort", "61503"}, {"NewProtocol", "UDP"}}, deadline, r);
    if (!r.answered || r.error)
        return; // 714 NoSuchEntryInArray, or no usable answer
    const in_addr_t client = parseDotted(r.value("NewInternalClient"));
    if (!client || !isUnicast(client))
        return;
    const std::string to = dotted(client);
    char *end = nullptr;
    const std::string portText = r.value("NewInternalPort");
    const long internalPort = std::strtol(portText.c_str(), &end, 10);
    if (to == lan && internalPort == ServerPort) {
        report.mapping = r.value("NewPortMappingDescription") == Description ? "ours" : "foreign";
        const std::string leaseText = r.value("NewLeaseDuration");
        const long long seconds = std::strtoll(leaseText.c_str(), &end, 10);
        if (seconds <= 0)
            report.permanent = true;
        else
            report.until = static_cast<long long>(std::time(nullptr)) + std::min<long long>(seconds, 366LL * 24 * 3600);
        return;
    }
    report.mapping = "other";
    report.mappedTo = to;
    if (internalPort != ServerPort && internalPort > 0 && internalPort < 65536)
        report.mappedTo += ':' + std::to_string(internalPort);
}

// False when the IGD gives no SOAP answer at all: then it is no router.
bool upnpActions(Action action, const Igd &igd, std::string lan, long long deadline, Report &report)
{
    report.protocol = "upnp";
    report.router = dotted(igd.address);
    in_addr_t local = 0;
    {
        SoapResult r;
        soap(igd, "GetExternalIPAddress", {}, deadline, r, &local);
        if (!r.answered)
            return false;
        // A fault, or an address no host can have: the router names none.
        const in_addr_t external = !r.error ? parseDotted(r.value("NewExternalIPAddress")) : 0;
        if (external && isUnicast(external))
            report.external = dotted(external);
    }
    if (lan.empty() && local)
        lan = dotted(local);
    readMapping(igd, lan, deadline, report);
    // 61503 to this computer under Keelstart's description, for `lease`
    // seconds (0: permanent): the UPnP error code, 0 on success, -1 for no
    // answer.
    const auto addMapping = [&](const std::string &lease) {
        SoapResult r;
        soap(igd, "AddPortMapping",
             {{"NewRemoteHost", ""},
              {"NewExternalPort", "61503"},
              {"NewProtocol", "UDP"},
              {"NewInternalPort", "61503"},
              {"NewInternalClient", lan},
              {"NewEnabled", "1"},
              {"NewPortMappingDescription", Description},
              {"NewLeaseDuration", lease}},
             deadline, r);
        return r.answered ? r.error : -1;
    };
    if (action == Action::Map && report.mapping == "none" && !lan.empty()) {
        int r = addMapping(std::to_string(LeaseSeconds));
        if (r == OnlyPermanentLeasesSupported)
            r = addMapping("0");
        if (r > 0)
            report.refusal = upnpErrorText(r);
        else if (r < 0)
            report.refusal = "UPnP ohne Antwort";
        readMapping(igd, lan, deadline, report);
    } else if (action == Action::Map && report.mapping == "ours" && !lan.empty()) {
        // Renewed: the same mapping with a fresh lease (a permanent one stays).
        const int r = addMapping(report.permanent ? "0" : std::to_string(LeaseSeconds));
        if (r > 0)
            report.refusal = upnpErrorText(r);
        readMapping(igd, lan, deadline, report);
    } else if (action == Action::Unmap && report.mapping == "ours") {
        SoapResult r;
        soap(igd, "DeletePortMapping", {{"NewRemoteHost", ""}, {"NewExternalPort", "61503"}, {"NewProtocol", "UDP"}},
             deadline, r);
        if (r.answered && r.error && r.error != NoSuchEntryInArray)
            report.refusal = upnpErrorText(r.error);
        readMapping(igd, lan, deadline, report);
    }
    return true;
}

// ---------------------------------------------------------------------------
// NAT-PMP (RFC 6886), spoken to the default gateway on a connected socket, so
// that only the gateway's port 5351 reaches it. Requests are resent after
// 250 ms, then each wait doubled, as the protocol asks.

class NatPmp
{
public:
    enum class State { Off, Waiting, Answered, NoPublic, SwitchedOff, NotNatPmp };

    explicit NatPmp(in_addr_t gateway) : m_gateway(gateway)
    {
        if (!gateway)
            return;
        m_fd = udpSocket();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = gateway;
        to.sin_port = htons(5351);
        if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            closeSocket();
            return;
        }
    }
    ~NatPmp() { closeSocket(); }
    NatPmp(const NatPmp &) = delete;
    NatPmp &operator=(const NatPmp &) = delete;

    bool usable() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    in_addr_t gateway() const { return m_gateway; }
    State state() const { return m_state; }
    in_addr_t external() const { return m_external; }

    void askAddress()
    {
        if (!usable())
            return;
        m_request.assign({0, 0});
        m_state = State::Waiting;
        m_wait = 250;
        sendRequest();
    }

    // Resends when the wait is over; the time of the next resend.
    long long tick()
    {
        if (!usable() || m_state != State::Waiting)
            return -1;
        if (nowMs() >= m_next) {
            m_wait *= 2;
            sendRequest();
        }
        return m_next;
    }

    // Reads what came; invalid datagrams are dropped.
    void onReadable()
    {
        unsigned char b[64];
        for (;;) {
            const ssize_t n = recv(m_fd, b, sizeof b, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return; // EAGAIN, or ICMP's port unreachable: nobody there
            if (m_state != State::Waiting)
                continue;
            const int opcode = m_request[1];
            const size_t needed = opcode == 0 ? 12 : 16;
            if (size_t(n) < needed || b[0] != 0 || b[1] != 128 + opcode)
                continue;
            const int result = b[2] << 8 | b[3];
            if (opcode == 0) {
                if (result == 0) {
                    in_addr_t address = 0;
                    std::memcpy(&address, b + 8, 4);
                    if (!isUnicast(address))
                        continue; // no host has that address: no answer
                    m_external = address;
                    m_state = State::Answered;
                } else if (result == 1) {
                    m_state = State::NotNatPmp;
                } else if (result == 2) {
                    m_state = State::SwitchedOff;
                } else if (result == 3) {
                    m_state = State::NoPublic;
                }
                // 4, 5 and unknown codes do not answer this question.
                continue;
            }
            if ((b[8] << 8 | b[9]) != ServerPort)
                continue;
            m_result = result;
            m_mappedPort = b[10] << 8 | b[11];
            m_lifetime = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
            m_state = State::Answered;
        }
    }

    // A mapping request and its answer, within `deadline`: false without one.
    bool mapRequest(int externalPort, uint32_t lifetime, long long deadline)
    {
        if (!usable())
            return false;
        m_request.assign({0, 1, 0, 0, uint8_t(ServerPort >> 8), uint8_t(ServerPort & 0xFF), uint8_t(externalPort >> 8),
                          uint8_t(externalPort & 0xFF), uint8_t(lifetime >> 24), uint8_t(lifetime >> 16),
                          uint8_t(lifetime >> 8), uint8_t(lifetime)});
        m_state = State::Waiting;
        m_wait = 250;
        sendRequest();
        while (m_state == State::Waiting) {
            const long long now = nowMs();
            if (now >= deadline)
                return false;
            pollfd fd{m_fd, POLLIN, 0};
            if (poll(&fd, 1, int(std::max<long long>(1, std::min(deadline, m_next) - now))) > 0 && fd.revents)
                onReadable();
            tick();
        }
        return true;
    }

    int result() const { return m_result; }
    int mappedPort() const { return m_mappedPort; }
    uint32_t lifetime() const { return m_lifetime; }

private:
    void sendRequest()
    {
        send(m_fd, m_request.data(), m_request.size(), MSG_NOSIGNAL);
        m_next = nowMs() + m_wait;
    }

    void closeSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    in_addr_t m_gateway;
    int m_fd = -1;
    std::vector<uint8_t> m_request;
    State m_state = State::Off;
    long long m_wait = 250;
    long long m_next = 0;
    in_addr_t m_external = 0;
    int m_result = 0;
    int m_mappedPort = 0;
    uint32_t m_lifetime = 0;
};

void natpmpActions(Action action, NatPmp &natpmp, long long deadline, Report &report)
{
    report.protocol = "natpmp";
    report.router = dotted(natpmp.gateway());
    if (natpmp.state() == NatPmp::State::SwitchedOff) {
        report.switchedOff = true;
        return;
    }
    if (natpmp.state() == NatPmp::State::Answered)
        report.external = dotted(natpmp.external());
    if (action == Action::Query)
        return; // NAT-PMP knows of no mapping without making one
    const bool map = action == Action::Map;
    if (!natpmp.mapRequest(map ? ServerPort : 0, map ? LeaseSeconds : 0, deadline)) {
        report.refusal = "NAT-PMP ohne Antwort";
        return;
    }
    if (natpmp.result() != 0) {
        report.refusal = "NAT-PMP " + std::to_string(natpmp.result());
        return;
    }
    if (!map)
        return;
    if (natpmp.mappedPort() == ServerPort && natpmp.lifetime() > 0) {
        report.mapping = "ours";
        report.until = static_cast<long long>(std::time(nullptr)) + natpmp.lifetime();
        return;
    }
    // Another public port is of no use: the players' game sends to 61503.
    // The offered mapping is given back.
    report.refusal = "er bietet nur Port " + std::to_string(natpmp.mappedPort());
    natpmp.mapRequest(0, 0, std::min(deadline, nowMs() + 500));
}

// ---------------------------------------------------------------------------
// The search

struct Device
{
    in_addr_t address = 0;
    Url description;
    long long shareEnd = 0;
    HttpExchange http;
    bool valid = false;
    Igd igd;
};

class Search
{
public:
    explicit Search(in_addr_t gateway) : m_gateway(gateway), m_interfaces(localInterfaces())
    {
        m_devices.reserve(MaxDevices); // devices never move: their exchanges hold sockets
        m_fd = udpSocket();
        if (m_fd < 0)
            return;
        const int on = 1;
        setsockopt(m_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        const unsigned char ttl = 2;
        setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    }
    ~Search()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Search(const Search &) = delete;
    Search &operator=(const Search &) = delete;

    int fd() const { return m_fd; }
    std::vector<Device *> devices()
    {
        std::vector<Device *> result;
        for (auto &d : m_devices)
            result.push_back(&d);
        return result;
    }

    // The search on every multicast-capable LAN interface.
    void send()
    {
        if (m_fd < 0)
            return;
        const std::string search = std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ") + IgdType
                                   + "\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n";
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(1900);
        to.sin_addr.s_addr = inet_addr("239.255.255.250");
        for (const LocalInterface &local : m_interfaces) {
            if (!local.multicast)
                continue;
            ip_mreqn via{};
            via.imr_ifindex = int(local.index);
            via.imr_address.s_addr = local.address;
            setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
            sendto(m_fd, search.data(), search.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
        }
    }

    // Reads search answers; starts the description of each new device.
    void onReadable(long long deadline)
    {
        for (;;) {
            char data[1500];
            char control[256];
            sockaddr_in from{};
            iovec iov{data, sizeof data - 1};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(m_fd, &message, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            data[n] = '\0';
            unsigned index = 0;
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                    index = unsigned(reinterpret_cast<in_pktinfo *>(CMSG_DATA(c))->ipi_ifindex);
            }
            const in_addr_t sender = from.sin_addr.s_addr;
            if (!onLanOf(m_interfaces, index, sender)
                || (std::strncmp(data, "HTTP/1.1 200", 12) != 0 && std::strncmp(data, "HTTP/1.0 200", 12) != 0)
                || !std::strstr(data, "InternetGatewayDevice"))
                continue;
            Url where;
            if (!parseUrl(header(data, "location").c_str(), where) || where.host != sender)
                continue; // a description elsewhere than the device that answered is never fetched
            bool known = false;
            for (const Device &d : m_devices)
                known = known || (d.address == sender);
            if (known || m_devices.size() >= MaxDevices)
                continue;
            Device &device = m_devices.emplace_back();
            device.address = sender;
            device.description = where;
            device.shareEnd = std::min(deadline, nowMs() + DescriptionShareMs);
            const std::string request = "GET " + where.path + " HTTP/1.1\r\nHost: " + hostHeader(where)
                                        + "\r\nUser-Agent: Keelstart UPnP/1.1\r\nConnection: close\r\n\r\n";
            device.http.begin(where, request, device.shareEnd);
        }
    }

    // The first usable device, the gateway's before any other.
    Device *best(bool gatewayOnly)
    {
        for (Device &d : m_devices) {
            if (d.valid && d.address == m_gateway)
                return &d;
        }
        if (gatewayOnly)
            return nullptr;
        for (Device &d : m_devices) {
            if (d.valid)
                return &d;
        }
        return nullptr;
    }

    bool gatewayPending() const
    {
        for (const Device &d : m_devices) {
            if (d.address == m_gateway && !d.http.finished())
                return true;
        }
        return false;
    }

    bool anyPending() const
    {
        for (const Device &d : m_devices) {
            if (!d.http.finished())
                return true;
        }
        return false;
    }

private:
    static std::string header(const char *data, const char *name)
    {
        const size_t length = std::strlen(name);
        for (const char *line = data; line && *line;) {
            const char *end = std::strstr(line, "\r\n");
            if (strncasecmp(line, name, length) == 0 && line[length] == ':') {
                const char *v = line + length + 1;
                while (*v == ' ' || *v == '\t')
                    ++v;
                const char *e = end ? end : v + std::strlen(v);
                while (e > v && (e[-1] == ' ' || e[-1] == '\t'))
                    --e;
                return std::string(v, e);
            }
            line = end ? end + 2 : nullptr;
        }
        return {};
    }

    in_addr_t m_gateway;
    std::vector<LocalInterface> m_interfaces;
    int m_fd = -1;
    std::vector<Device> m_devices;
};

} // namespace

std::string exchange(Action action, const std::string &lanAddress, int budgetMs)
{
    const long long start = nowMs();
    const long long deadline = start + budgetMs;
    const long long searchEnd = start + std::min(SEARCH_MS, budgetMs / 2);
    const in_addr_t lanParsed = parseDotted(lanAddress);
    const std::string lan = lanParsed ? dotted(lanParsed) : std::string();

    const in_addr_t gateway = defaultGateway();
    NatPmp natpmp(gateway);
    Search search(gateway);
    natpmp.askAddress();
    search.send();
    long long resend = start + 300;

    // When a silent network gets its verdict.
    const long long lastWord = std::min(deadline, searchEnd + 500);
    Device *chosen = nullptr;
    bool useNatPmp = false;
    for (;;) {
        const long long now = nowMs();
        chosen = search.best(true);
        if (chosen)
            break;
        const NatPmp::State state = natpmp.state();
        const bool natpmpDone = state == NatPmp::State::Answered || state == NatPmp::State::NoPublic
                                || state == NatPmp::State::SwitchedOff;
        if (natpmpDone && now >= start + NatPmpGraceMs && !search.gatewayPending()) {
            useNatPmp = true;
            break;
        }
        if (now >= searchEnd && !search.anyPending()) {
            chosen = search.best(false);
            if (chosen)
                break;
            // Nobody but NAT-PMP may still answer, up to half a second more.
            if (state != NatPmp::State::Waiting || now >= lastWord)
                break;
        }
        if (now >= deadline)
            break;

        std::vector<pollfd> fds;
        std::vector<Device *> owners;
        if (search.fd() >= 0)
            fds.push_back({search.fd(), POLLIN, 0});
        if (natpmp.usable())
            fds.push_back({natpmp.fd(), POLLIN, 0});
        const size_t fixed = fds.size();
        long long wake = deadline;
        if (now < searchEnd)
            wake = std::min(wake, searchEnd);
        else if (now < lastWord)
            wake = std::min(wake, lastWord);
        if (resend > 0)
            wake = std::min(wake, resend);
        wake = std::min(wake, start + NatPmpGraceMs > now ? start + NatPmpGraceMs : wake);
        const long long next = natpmp.tick();
        if (next > 0)
            wake = std::min(wake, next);
        for (Device *d : search.devices()) {
            if (d->http.finished())
                continue;
            if (now >= d->shareEnd) {
                d->http.timeIsUp();
                continue;
            }
            fds.push_back({d->http.fd(), d->http.events(), 0});
            owners.push_back(d);
            wake = std::min(wake, d->shareEnd);
        }
        const int r = poll(fds.data(), fds.size(), int(std::max<long long>(1, wake - now)));
        if (resend > 0 && nowMs() >= resend) {
            search.send(); // once more, for a datagram lost on the way
            resend = 0;
        }
        if (r <= 0)
            continue;
        size_t at = 0;
        if (search.fd() >= 0) {
            if (fds[at].revents)
                search.onReadable(deadline); // also takes a pending error off the socket
            ++at;
        }
        if (natpmp.usable()) {
            if (fds[at].revents)
                natpmp.onReadable(); // also takes ICMP's refusal off the socket
            ++at;
        }
        for (size_t i = fixed; i < fds.size(); ++i) {
            Device *d = owners[i - fixed];
            if (fds[i].revents) {
                d->http.onReady(fds[i].revents);
                if (d->http.ok())
                    d->valid = d->http.status() == 200
                               && readDescription(d->http.body(), d->description, d->address, d->igd);
            }
        }
    }

    Report report;
    if (chosen && upnpActions(action, chosen->igd, lan, deadline, report))
        return report.encode();
    report = Report();
    if (useNatPmp || natpmp.state() == NatPmp::State::Answered || natpmp.state() == NatPmp::State::NoPublic
        || natpmp.state() == NatPmp::State::SwitchedOff)
        natpmpActions(action, natpmp, deadline, report);
    return report.encode();
}

} // namespace keelstart::router
