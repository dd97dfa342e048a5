#include "natpmp.h"

#include <algorithm>
#include <ctime>
#include <string>

namespace keelstart::router {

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

} // namespace keelstart::router
