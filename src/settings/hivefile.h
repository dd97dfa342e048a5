#pragma once

#include "hive.h"

#include <QString>
#include <functional>

// Reading and replacing hive files on disk: the room's one way to its files
// (the registry object uses nothing else). Built from the format's codec
// (hive.h), the parsed files kept by identity (hivecache.h), the scan for a
// few keys (hivescan.h) and the locked atomic replace (atomicfile.h).
namespace keelstart::hivefile {

// The largest hive file that is read. A bigger one counts as unreadable: no
// settings file of the launcher comes near it, and reading it whole would
// cost that much memory.
constexpr qint64 MaxHiveSize = 16 << 20;

struct Loaded
{
    enum Status {
        Ok,     // `hive` holds the file
        Absent, // no file (or an empty one): a hive without keys
        Broken, // unreadable or does not parse; a warning named the file and line
    };
    enum Problem {
        None,
        Unparsable,   // `line` could not be read
        NotRegular,   // a folder, device, FIFO, socket: nothing to read settings from
        TooLarge,     // over MaxHiveSize
        DanglingLink, // a symbolic link to nothing: nothing is read or made there
        System,       // open or read failed; `error` is errno
    };
    Status status = Absent;
    hive::Hive hive;
    Problem problem = None;
    int line = 0; // Unparsable: 1-based
    int error = 0; // System: errno
};

// Reads the file as it is now: a regular file (a symbolic link to one is
// followed) of at most MaxHiveSize bytes. Without a lock: writers replace the
// file by rename, so a reader sees either the old or the new file, never a
// mix. The parsed file is kept and used again for as long as the file's
// identity (device, inode, size, modification and change time) stays the
// same, so that many reads cost one parse per change. The identity alone is
// trusted only where no change could keep it: once the granule of the file
// system's time stamps (1 ns to 2 s, told by the stamps themselves) that holds
// the last change lies before a read began, and never on a file system whose
// times come from another machine or a FUSE daemon. Until then each read
// compares the file's bytes with the kept ones.
Loaded load(const QString &path);

// Only the sections of `keys` (paths as stored, any letter case) and the
// file's head (for "#arch"): the file is scanned line by line and everything
// else is skipped unread, so a large machine hive costs neither the memory
// nor the parse of the whole. A key that only lies above another section
// still exists in the result (without values). Sections that are skipped are
// not checked; the header and the kept sections are.
Loaded loadKeys(const QString &path, const QList<QStringList> &keys);

// The line that the store's errors add for a Broken file, for the player:
// which file, which line or what is wrong with it, and that it was left as
// it was. Empty for a file that is not Broken.
QString brokenNote(const QString &path, const Loaded &loaded);

enum class Change { Write, Keep, Refuse };
enum class Outcome { Written, Unchanged, Failed };

// The one way to change a hive file. The file is the one the path names: a
// symbolic link is followed (the link stays, its target is replaced), and a
// link to nothing or to something other than a regular file is never
// followed further. Takes an exclusive flock on "<file>.lock" beside that
// file, so that every path to the same file takes the same lock (created
// there, opened without following a link, never removed: removing it would
// let two writers lock different files), removes temporary files that an
// interrupted writer left, reads the latest file's bytes, whatever was kept
// of an earlier read (`fresh` stands in for an absent file), lets `change`
// edit it, then writes a temporary file in the same folder, flushes it to
// disk, renames it over the file and flushes the folder. Missing folders are
// created; a new file gets the permissions the umask allows, a replaced one
// keeps its own. A broken file, one that this user may not write, and a
// change that would make the file larger than MaxHiveSize (which no later
// read would take; the file is full) are never written. Every failure of the
// system calls gives Failed; the file is then as before (save a folder that
// cannot be flushed after the rename: see atomicfile::replace()). With `latest`, the outcome of reading
// the latest file is handed back; with `why`, a line for the player where the
// failure lies with the file or its lock: which file, and what is wrong.
Outcome update(const QString &path,
               const std::function<hive::Hive()> &fresh,
               const std::function<Change(hive::Hive &)> &change,
               Loaded *latest = nullptr,
               QString *why = nullptr);

// The line for the player on why the hive at `path` cannot be used now (a
// broken file, a lock file that cannot be opened), as update() gives it;
// empty where nothing is wrong with them. Creates nothing.
QString diagnose(const QString &path);

} // namespace keelstart::hivefile
