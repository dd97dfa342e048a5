// keelstart-router: the router exchange as a program of its own, so that
// nothing of the launcher's libraries runs in a copy of its process and the
// exchange can be bounded as a process.
//
//   keelstart-router query|map|unmap <LAN address or -> <budget ms> <launcher pid>
//
// Writes its report (routerreport.h) to standard output and exits 0;
// exits 2 on a wrong call. A query dies with the launcher; a map or unmap
// job goes on to its end when the launcher ends first (the game may already
// run), within its budget. Its address space is held to 64 MiB.

#include "routerexchange.h"
#include "routerreport.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define KEELSTART_ROUTER_NO_AS_LIMIT 1 // AddressSanitizer reserves terabytes of address space
#endif

using keelstart::router::Action;

int main(int argc, char **argv)
{
    if (argc != 5)
        return 2;
    const std::optional<Action> parsed = keelstart::router::parseAction(argv[1]);
    if (!parsed)
        return 2;
    const Action action = *parsed;
    const std::string lan = std::strcmp(argv[2], "-") == 0 ? std::string() : argv[2];
    char *end = nullptr;
    const long budget = std::strtol(argv[3], &end, 10);
    if (*end || budget < 100 || budget > 60000)
        return 2;
    const long launcher = std::strtol(argv[4], &end, 10);
    if (*end || launcher <= 0)
        return 2;

    // Nothing but the report's pipe and standard error is kept.
    close_range(3, ~0U, 0);

#ifndef KEELSTART_ROUTER_NO_AS_LIMIT
    const rlimit space{64UL << 20, 64UL << 20};
    setrlimit(RLIMIT_AS, &space);
#endif
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    if (action == Action::Query) {
        // A question nobody waits for any more ends with the launcher.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != pid_t(launcher))
            return 0;
    } else {
        // A mapping is finished whatever happens to the launcher meanwhile;
        // a report nobody reads is dropped.
        std::signal(SIGHUP, SIG_IGN);
        std::signal(SIGINT, SIG_IGN);
        std::signal(SIGPIPE, SIG_IGN);
    }
    // The hard bound, should a wait outlast the budget after all.
    alarm(unsigned(budget / 1000 + 2));

    // A mapping job whose launcher has gone has nobody to report to: that is
    // no failure of the job.
    keelstart::router::writeReport(1, keelstart::router::exchange(action, lan, int(budget)));
    return 0;
}
