#include "routerexchange.h"

#include "natpmp.h"
#include "routerreport.h"
#include "upnp.h"

#include <algorithm>
#include <poll.h>
#include <vector>

namespace keelstart::router {

namespace {

// How long a NAT-PMP answer waits for the gateway's IGD before it gives the
// verdict: the gateway's search answer and description come within
// milliseconds when it speaks UPnP, and UPnP can tell whose a mapping is.
constexpr long long NatPmpGraceMs = 250;

} // namespace

std::string exchange(Action action, const std::string &lanAddress, int budgetMs)
{
    const long long start = nowMs();
    const long long deadline = start + budgetMs;
    const long long searchEnd = start + std::min(SEARCH_MS, budgetMs / 2);
    const std::string lan = validAddress(lanAddress);

    const in_addr_t gateway = defaultGateway();
    NatPmp natpmp(gateway);
    Search search(gateway);
    natpmp.askAddress();
    search.send();
    long long resend = start + 300;

    // When a silent network gets its verdict.
    const long long lastWord = std::min(deadline, searchEnd + 500);
    Device *chosen = nullptr;
    for (;;) {
        const long long now = nowMs();
        chosen = search.best(true);
        if (chosen)
            break;
        if (natpmp.answered() && now >= start + NatPmpGraceMs && !search.gatewayPending())
            break;
        if (now >= searchEnd && !search.anyPending()) {
            chosen = search.best(false);
            if (chosen)
                break;
            // Nobody but NAT-PMP may still answer, up to half a second more.
            if (natpmp.state() != NatPmp::State::Waiting || now >= lastWord)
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
        if (now < start + NatPmpGraceMs)
            wake = std::min(wake, start + NatPmpGraceMs);
        const long long next = natpmp.tick();
        if (next > 0)
            wake = std::min(wake, next);
        for (Device *d : search.devices()) {
            if (d->http.finished())
                continue;
            if (now >= d->http.deadline()) {
                d->http.timeIsUp();
                continue;
            }
            fds.push_back({d->http.fd(), d->http.events(), 0});
            owners.push_back(d);
            wake = std::min(wake, d->http.deadline());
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
    if (natpmp.answered())
        natpmpActions(action, natpmp, deadline, report);
    return report.encode();
}

} // namespace keelstart::router
