#pragma once

// UPnP-IGD: the SSDP search on the LAN, the devices' descriptions, and the
// SOAP actions on the chosen IGD's WAN connection service.

#include "routerexchange.h"
#include "routerhttp.h"
#include "routernet.h"
#include "routerreport.h"

#include <netinet/in.h>
#include <string>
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
    HttpExchange http; // its deadline is the end of the device's share of the time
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
    void send();

    // Reads search answers; starts the description of each new device.
    void onReadable(long long deadline);

    // The first usable device, the gateway's before any other.
    Device *best(bool gatewayOnly);

    // The gateway's description is still on its way.
    bool gatewayPending() const
    {
        for (const Device &d : m_devices) {
            if (d.address == m_gateway && !d.http.finished())
                return true;
        }
        return false;
    }

    // Some device's description is still on its way.
    bool anyPending() const
    {
        for (const Device &d : m_devices) {
            if (!d.http.finished())
                return true;
        }
        return false;
    }

private:
    // The value of header field `name` (any case) in a search answer.
    static std::string header(const char *data, const char *name);

    in_addr_t m_gateway;
    std::vector<LocalInterface> m_interfaces;
    int m_fd = -1;
    std::vector<Device> m_devices;
};

} // namespace keelstart::router
