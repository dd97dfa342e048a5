#pragma once

#include "winesupport.h"

#include <QString>

namespace keelstart {

// Keelstart's own programs that a start of a Windows game runs (found with
// helperProgramPath, looked up once; tests point them elsewhere):

// The start helper that runs a Windows program of `machine`'s architecture
// inside Wine, when the build made one: keelstart-winestart32.exe (i386) or
// keelstart-winestart64.exe (AMD64). Empty when the build made none, and
// Windows programs of that architecture then go to Wine directly; empty for
// Invalid, which setStartHelper ignores.
QString startHelper(WindowsMachine machine);
void setStartHelper(WindowsMachine machine, const QString &path);

// The watch over a game after the hand-over, keelstart-watch. Empty: none,
// and what Wine prints after the hand-over still reaches standard error,
// through cat.
QString watchProgram();
void setWatchProgram(const QString &path);

} // namespace keelstart
