#pragma once

// The network around this computer, as the router helper sees it: the
// clock of its waits, the LAN interfaces and the default gateway. Addresses
// are in network byte order (in_addr_t), as the sockets take them; as text
// they are read and written by routerreport.h (dotted, parseDotted).
//
// The helper links nothing of Qt, so it keeps its own enumeration of the
// interfaces (getifaddrs); the launcher's is in platform/net/localaddress.h,
// which this no-Qt library cannot link.

#include "routerreport.h"

#include <netinet/in.h>
#include <vector>

namespace keelstart::router {

// The monotonic clock in milliseconds: every deadline of the exchange.
long long nowMs();

// An address a host can have: not 0/8, 127/8 or 224/3 (multicast, reserved
// and the broadcast address).
bool isUnicast(in_addr_t address);

struct LocalInterface
{
    unsigned index = 0;
    in_addr_t address = 0;
    in_addr_t mask = 0;
    in_addr_t peer = 0; // a point-to-point link's other end
    bool multicast = false;
};

// The IPv4 addresses of the interfaces that are up, loopback left out.
std::vector<LocalInterface> localInterfaces();

// True when `sender` lies on the LAN of interface `index`: in one of its
// subnets (not its own address), or its point-to-point peer.
bool onLanOf(const std::vector<LocalInterface> &interfaces, unsigned index, in_addr_t sender);

// The default route's gateway with the lowest metric, from the kernel's table.
in_addr_t defaultGateway();

// A non-blocking UDP socket, closed on exec; -1 when there is none.
int udpSocket();

} // namespace keelstart::router
