#pragma once

#include "hivefile.h"

#include <QByteArray>
#include <QString>
#include <ctime>
#include <mutex>
#include <sys/stat.h>

// The hive files read before, kept by the identity of the file they came
// from, so that a file that has not changed is not read and parsed again.
namespace keelstart::hivecache {

// What tells one state of a file from another without reading it: device,
// inode, size, modification and change time. A change of the file shows in
// it, except a change within the granule of the file system's time stamps
// that keeps the size (see provesContent()).
struct Identity
{
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static Identity of(const struct stat &st);
    bool operator==(const Identity &other) const;
};

// The clock that stamps file times on a local file system (the kernel's
// coarse clock; a finer stamp only ever lies later). A read takes it before
// it opens the file and hands it to provesContent().
timespec fileClock();

// Whether the identity `st` of the file open on `fd`, taken when its reading
// began at `readStart` (fileClock()), proves its content from then on: only
// once the whole granule of the file system's time stamps (1 ns to 2 s, told
// by the stamps themselves) that holds the last change lies before
// `readStart`, so that any later change must show as another change time.
// Never on a file system whose times come from another machine or a FUSE
// daemon.
bool provesContent(int fd, const struct stat &st, const timespec &readStart);

struct Entry
{
    QString path;
    QByteArray keys; // empty: the whole file; else the keys a scan kept
    Identity identity;
    bool trusted = false; // the identity alone proves the content
    QByteArray bytes;     // the whole file's bytes, to confirm an untrusted entry
    hivefile::Loaded loaded;
};

// The kept entries are shared by every thread: find() and remember() only
// under this mutex, and an entry found is valid until it is released.
std::mutex &mutex();

// The entry of `path` read whole (`keys` empty) or scanned for `keys`; null
// when there is none.
Entry *find(const QString &path, const QByteArray &keys);

// Keeps `entry` in place of the one of the same path and keys, if any. A few
// entries are kept at most (the launcher reads user.reg and the game's key of
// system.reg); a new one beyond them replaces the oldest.
void remember(Entry entry);

// How many entries remember() keeps.
constexpr int MaxEntries = 4;

} // namespace keelstart::hivecache
