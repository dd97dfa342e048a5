#pragma once

#include <QString>

namespace keelstart {

// Where a helper program of Keelstart's lies (the start helpers, the watch,
// the router helper): the build tree has it beside the running executable;
// an installed tree keeps it out of the command path, in
// <prefix>/lib/keelstart/ beside <prefix>/games/ (or bin/), as Wine keeps its
// own .exe files, found from the executable's own folder, links resolved.
// Where neither is there, the path beside the executable stands, and the
// start that needs it reports it missing. Empty for an empty name.
QString helperProgramPath(const QString &name);

} // namespace keelstart
