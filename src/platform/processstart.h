#pragma once

#include <QString>
#include <optional>

namespace keelstart {

// The game's start-up program in `folder`: the folder, a separator and
// "1503Startup.exe", joined plainly. The separator is "\" for a Windows folder
// (drive letter and colon first) and "/" for any other.
QString programPathFor(const QString &folder);

// Where a path lies on this system. A Windows path (drive letter and colon) is
// found through the Wine prefix ($WINEPREFIX, else ~/.wine): dosdevices/<x>:,
// then each part of the path, matched without regard to case where the exact
// name is missing. Any other path is returned unchanged.
QString hostPath(const QString &path);

// Makes `folder` (through hostPath) the process's current directory.
bool changeDirectory(const QString &folder);

// Starts `programPath` (through hostPath) with the argument, if any, as one
// element of the argument vector, byte for byte; no shell. A program whose
// first two bytes are "MZ" runs through Wine ($WINE, else wine from PATH).
// The environment is inherited; the current directory is the process's own.
// Returns nothing when the process was created, else the reason:
// "No such file or directory", "Not enough memory", "Invalid argument",
// "Resource temporarily unavailable", "Exec format error", or
// "wine: No such file or directory" when Wine is needed but not found.
std::optional<QString> startProgram(const QString &programPath,
                                    const std::optional<QString> &argument);

} // namespace keelstart
