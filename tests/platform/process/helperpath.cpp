// Prints the start helpers that a launcher in this program's place would use,
// the 32-bit one and the 64-bit one, a line each.
// tst_helperpath copies it into trees laid out as the build tree and as
// installed ones, since the lookup goes from the running executable's folder.
#include "platform/wine/starthelpers.h"

#include <cstdio>

int main()
{
    using keelstart::WindowsMachine;
    const QString lines = keelstart::startHelper(WindowsMachine::I386) + u'\n'
                          + keelstart::startHelper(WindowsMachine::Amd64) + u'\n';
    std::fputs(lines.toUtf8().constData(), stdout);
    return 0;
}
