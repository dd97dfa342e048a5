/*
 * Answers where this computer stands on the network, from the system's own tables.
 * localInterfaces() takes a snapshot of the IPv4 addresses, and onLanOf() judges a sender against
 * that snapshot without asking the system again. Nothing is cached here, so each call of
 * localInterfaces() or defaultGateway() reads the current state.
 */
#include "routernet.h"

#include <arpa/inet.h>
#include <cstdio>
#include <ctime>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

namespace keelstart::router {

// Monotonic, so that setting the computer's clock neither stretches nor cuts a wait. The values
// only make sense compared with each other.
long long nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// An address a host can have: not 0/8, 127/8 or 224/3 (multicast, reserved
// and the broadcast address).
bool isUnicast(in_addr_t address)
{
    // Host order puts the first number of the address in the top byte. The top three bits are all
    // set from 224 up: 224 >> 5 is 7, 223 >> 5 is 6.
    const uint32_t a = ntohl(address);
    return (a >> 24) != 0 && (a >> 24) != 127 && (a >> 29) != 7;
}

// Gives one entry per address, so an interface with two addresses appears twice under the same
// index. An empty result also stands for a failed getifaddrs().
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
        // The table's heading does not yield eight fields and drops out here. Addresses are
        // hexadecimal, the metric is decimal.
        if (std::sscanf(line, "%63s %lx %lx %lx %lu %lu %lu %lx", name, &destination, &gateway, &flags, &refs, &use,
                        &metric, &mask)
            != 8)
            continue;
        // RTF_UP | RTF_GATEWAY
        if (destination == 0 && mask == 0 && (flags & 3) == 3 && gateway != 0 && metric < bestMetric) {
            // The kernel prints the address word as it lies in memory, so the number read is
            // already in network order. On equal metrics the earlier route stays.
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

} // namespace keelstart::router
