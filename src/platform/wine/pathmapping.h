#pragma once

// The path mapping between this system and Wine, in both directions: a
// Windows path of an installation to where it lies here (hostPath), and a
// Unix path to the prefix and the Windows name a program has under Wine
// (wineTargetFor); the prefix as Wine finds it, and the current directory
// as a game is started in it.

#include <QString>
#include <QStringList>

#include <optional>

namespace keelstart {

// The user's home folder: $HOME, else the one the password database names.
QString homeFolder();

// The Wine prefix as Wine finds it: $WINEPREFIX without trailing slashes, or
// ~/.wine when the variable is unset or empty. Empty text when the variable
// holds a relative path, which Wine refuses as well. Read afresh at each call.
QString winePrefix();

// The entry of `folder` that Windows (and Wine) open for `name`: the exact
// name where an entry has it (a dangling symbolic link too), else the first
// entry equal to it without regard to case; nothing where none matches.
std::optional<QString> matchingEntry(const QString &folder, const QString &name);

// A drive letter (A to Z) and a colon first: a Windows path.
bool isWindowsPath(const QString &path);

// Windows to Unix: where a path lies on this system. A Windows path (drive
// letter and colon) is found through the Wine prefix (winePrefix()):
// dosdevices/<x>:, then each part of the path, matched without regard to
// case where the exact name is missing; "." and ".." are resolved by the
// text, ".." stopping at the drive's root. Any other path, and a Windows
// path while no usable prefix is known, is returned unchanged.
QString hostPath(const QString &path);

// Makes `folder` (an installation's folder, or its host path: hostPath
// leaves a Unix path as it is) the process's current directory, and sets
// PWD as a shell's cd does: the folder the way it was given, symbolic links
// and all, where that names the folder reached; else the physical path.
// Wine takes its current folder from PWD where it names the same folder.
bool changeDirectory(const QString &folder);

// Unix to Windows: where a program runs under Wine, the prefix and the
// program's name there.
struct WineTarget
{
    QString prefix;      // empty when no usable prefix is known (see winePrefix)
    QString windowsPath;
    // For a Unix path: the names below the drive as they are on disk, the
    // names Wine has to show; empty for a Windows path.
    QStringList names;
};

// The prefix follows the game, so that the game finds its registry keys and
// its drive C:
// - a Windows path runs in winePrefix(), named as it is;
// - a Unix path through some prefix's dosdevices/<x>: runs in that prefix as
//   X:\...;
// - a Unix path inside some prefix's drive_c, as written, runs in that
//   prefix, under the drive that prefix gives its drive_c; the names below
//   stay as written, symbolic links among them too, since Wine hides the
//   prefix's own folders from its Z: drive and would give such a folder no
//   short form;
// - a Unix path that leads into some prefix's drive_c only through symbolic
//   links runs in the prefix it leads to, under the drive letter that
//   prefix gives the folder;
// - any other Unix path runs in winePrefix() through Wine's Z: drive, which
//   shows the whole file system.
// A relative Unix path is taken from the current directory.
WineTarget wineTargetFor(const QString &path);

// Whether Wine can show a Unix file name to a Windows program as it is. A
// name with one of \ : * ? " < > |, or one that ends in a dot or a blank,
// has no Windows form: Wine shows it mangled or not at all, so a program
// there cannot be named.
bool wineCanShow(const QString &name);

} // namespace keelstart
