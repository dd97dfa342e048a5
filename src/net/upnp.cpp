#include "upnp.h"

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace keelstart::router {

namespace {

// The longest wait for one SOAP answer: a router gives it in milliseconds.
constexpr long long SoapShareMs = 1500;

// UPnP's answers that change what happens next.
constexpr int OnlyPermanentLeasesSupported = 725;
constexpr int NoSuchEntryInArray = 714;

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

} // namespace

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

namespace {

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
         {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(ServerPort)}, {"NewProtocol", "UDP"}}, deadline, r);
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

} // namespace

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
              {"NewExternalPort", std::to_string(ServerPort)},
              {"NewProtocol", "UDP"},
              {"NewInternalPort", std::to_string(ServerPort)},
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
        soap(igd, "DeletePortMapping", {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(ServerPort)}, {"NewProtocol", "UDP"}},
             deadline, r);
        if (r.answered && r.error && r.error != NoSuchEntryInArray)
            report.refusal = upnpErrorText(r.error);
        readMapping(igd, lan, deadline, report);
    }
    return true;
}

void Search::send()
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

void Search::onReadable(long long deadline)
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
        const long long shareEnd = std::min(deadline, nowMs() + DescriptionShareMs);
        const std::string request = "GET " + where.path + " HTTP/1.1\r\nHost: " + hostHeader(where)
                                    + "\r\nUser-Agent: Keelstart UPnP/1.1\r\nConnection: close\r\n\r\n";
        device.http.begin(where, request, shareEnd);
    }
}

Device *Search::best(bool gatewayOnly)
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

std::string Search::header(const char *data, const char *name)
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

} // namespace keelstart::router
