#pragma once

// The router exchange itself, as the helper program keelstart-router runs
// it: plain C++ and the C parsers of libminiupnpc, no Qt, one thread, every
// wait a poll bounded by the exchange's deadline.
//
// Contract:
// - exchange() returns within `budgetMs` (plus the time of one last poll
//   round) and gives its report (routerreport.h). It never throws for
//   anything the network does.
// - UPnP-IGD and NAT-PMP are asked at the same time: an SSDP search on every
//   LAN interface and a NAT-PMP question to the default gateway. The IGD on
//   the default gateway is preferred and ends the search as soon as its
//   description is read; a NAT-PMP answer gives the verdict when the gateway
//   has not answered the search within a short grace. Other LAN devices are
//   a fallback, each with a share of the time of its own, side by side, so
//   that a slow one holds up nobody.
//   An IGD that then gives no SOAP answer at all (each question waits at
//   most 1.5 s) is no router.
// - Only the LAN: a description is fetched only from the address that
//   answered the search, when that address lies on the LAN of the interface
//   that received the answer; a control address elsewhere makes the device
//   unusable.
// - Bounded: every HTTP reply is read into at most ROUTER_REPLY_CAP bytes;
//   a longer one is no answer.
// - Only real answers count: NAT-PMP datagrams of the wrong size, version or
//   opcode are dropped as if never sent; result 1 (another protocol's
//   router) is no NAT-PMP router; result 2 says NAT-PMP is switched off;
//   result 3 and a private or shared external address mean the router has
//   no public address; an external address that no host can have
//   (0/8, 127/8, 224/3) makes the reply invalid.
// - Map and Unmap touch only a mapping of UDP 61503 to `lanAddress`:61503
//   described as Description ("Keelstart Anno 1503"); a mapping of the
//   port made by another program (another description) is reported as
//   foreign and left as it is.

// The parts: routernet.h (the interfaces, the gateway, address text),
// routerhttp.h (HTTP replies, read as the fuzzer checks them), upnp.h (SSDP
// search, descriptions, SOAP), natpmp.h, and routerreport.h (the report).

#include "routerreport.h"

#include <string>

namespace keelstart::router {

// How long the SSDP search listens when the gateway does not answer.
inline constexpr int SEARCH_MS = 2000;

std::string exchange(Action action, const std::string &lanAddress, int budgetMs);

} // namespace keelstart::router
