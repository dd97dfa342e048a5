#pragma once

#include "hive.h"

#include <QString>
#include <functional>

// Reading and replacing hive files on disk.
namespace keelstart::hivefile {

struct Loaded
{
    enum Status {
        Ok,     // `hive` holds the file
        Absent, // no file (or an empty one): a hive without keys
        Broken, // unreadable or does not parse; a warning named the file and line
    };
    Status status = Absent;
    hive::Hive hive;
};

// Reads the file as it is now. Without a lock: writers replace the file by
// rename, so a reader sees either the old or the new file, never a mix.
Loaded load(const QString &path);

enum class Change { Write, Keep, Refuse };
enum class Outcome { Written, Unchanged, Failed };

// The one way to change a hive file. Takes an exclusive flock on
// "<path>.lock" (created beside the file, never removed: removing it would let
// two writers lock different files), reads the latest file (`fresh` stands in
// for an absent one), lets `change` edit it, then writes a temporary file in
// the same folder, flushes it to disk, renames it over the file and flushes
// the folder. Missing folders are created. A broken file is never replaced.
// Every failure of the system calls gives Failed; the file is then as before.
Outcome update(const QString &path,
               const std::function<hive::Hive()> &fresh,
               const std::function<Change(hive::Hive &)> &change);

} // namespace keelstart::hivefile
