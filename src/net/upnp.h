#pragma once

// UPnP-IGD: the SSDP search on the LAN, the devices' descriptions, and the
// SOAP actions on the chosen IGD's WAN connection service.

#include "routerexchange.h"
#include "routerhttp.h"
#include "routernet.h"
#include "routerreport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace keelstart::router {

inline constexpr char IgdType[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// Each device's share of the time for its description.
inline constexpr long long DescriptionShareMs = 1200;
inline constexpr size_t MaxDevices = 16;

// An IGD fit to be asked: its WAN connection service and where to ask it.
struct Igd
{
    in_addr_t address = 0;
    Url control;
    std::string serviceType;
};

// A device's description read into `igd`: a WAN connection service whose
// control address lies on the device itself.
bool readDescription(const std::string &body, const Url &where, in_addr_t device, Igd &igd);

// False when the IGD gives no SOAP answer at all: then it is no router.
bool upnpActions(Action action, const Igd &igd, std::string lan, long long deadline, Report &report);

// A device that answered the search, its description on the way or read.
struct Device
{
    in_addr_t address = 0;
    Url description;
    long long shareEnd = 0;
    HttpExchange http;
    bool valid = false;
    Igd igd;
};

// The SSDP search for IGDs: sent on every multicast-capable LAN interface,
// answers taken only from the LAN of the interface they came in on, and the
// description of each new device fetched from that device alone.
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

} // namespace keelstart::router
