// Prints the start helper that a launcher in this program's place would use.
// tst_helperpath copies it into trees laid out as the build tree and as
// installed ones, since the lookup goes from the running executable's folder.
#include "platform/processstart.h"

#include <cstdio>

int main()
{
    std::fputs(keelstart::startHelper().toUtf8().constData(), stdout);
    return 0;
}
