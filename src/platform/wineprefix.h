#pragma once

#include <QString>

namespace keelstart {

// The user's home folder: $HOME, else the one the password database names.
QString homeFolder();

// The Wine prefix as Wine finds it: $WINEPREFIX without trailing slashes, or
// ~/.wine when the variable is unset or empty. Empty text when the variable
// holds a relative path, which Wine refuses as well. Read afresh at each call.
QString winePrefix();

// A drive letter (A to Z) and a colon first: a Windows path.
bool isWindowsPath(const QString &path);

// Where a program runs under Wine: the prefix, and the program's name there.
struct WineTarget
{
    QString prefix;      // empty when no usable prefix is known (see winePrefix)
    QString windowsPath;
};

// The prefix follows the game, so that the game finds its registry keys and
// its drive C:
// - a Windows path runs in winePrefix(), named as it is;
// - a Unix path through some prefix's dosdevices/<x>: runs in that prefix as
//   X:\...;
// - a Unix path inside some prefix's drive_c (symbolic links resolved) runs in
//   that prefix, under the drive letter that prefix gives the folder;
// - any other Unix path runs in winePrefix() through Wine's Z: drive, which
//   shows the whole file system.
// A relative Unix path is taken from the current directory.
WineTarget wineTargetFor(const QString &path);

} // namespace keelstart
