// keelstart-norouter: the tests' stand-in for the router helper, for a
// network with no router. Called as keelstart-router is,
//
//   keelstart-norouter query|map|unmap <LAN address or -> <budget ms> <launcher pid>
//
// it sends nothing and at once writes the report the real helper writes when
// no router answers (protocol none, routerreport.h) and exits 0; exits 2 on a
// wrong call, as the real helper does. The tests point the launcher at it
// (KEELSTART_ROUTER_HELPER), since no packet of theirs may leave the machine.

#include "net/routerreport.h"

int main(int argc, char **argv)
{
    if (argc != 5)
        return 2;
    if (!keelstart::router::parseAction(argv[1]))
        return 2;
    return keelstart::router::writeReport(1, keelstart::router::Report().encode()) ? 0 : 1;
}
