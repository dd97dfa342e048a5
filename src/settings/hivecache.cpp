#include "hivecache.h"

#include <QList>

#include <cstdint>
#include <numeric>
#include <sys/statfs.h>
#include <utility>

namespace keelstart::hivecache {

Identity Identity::of(const struct stat &st)
{
    return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool Identity::operator==(const Identity &o) const
{
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec
           && mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

timespec fileClock()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

namespace {

// File systems whose times and attributes come from elsewhere (a server, a
// FUSE daemon): another machine's clock stamps them, and stat() may answer
// from an attribute cache, so a file's identity there never proves its
// content.
bool remoteTimes(long type)
{
    switch (static_cast<unsigned long>(type)) {
    case 0x6969:     // NFS
    case 0x517b:     // SMB
    case 0xff534d42: // CIFS
    case 0xfe534d42: // SMB2
    case 0x65735546: // FUSE
    case 0x01021997: // 9P
    case 0x00c36400: // Ceph
    case 0x5346414f: // AFS
    case 0x6b414653: // kAFS
    case 0x73757245: // Coda
    case 0x7461636f: // OCFS2
    case 0x01161970: // GFS2
        return true;
    default:
        return false;
    }
}

std::mutex g_mutex;
QList<Entry> g_entries;

} // namespace

// The file system stores times truncated to its granularity (1 s on ext4 with
// 128-byte inodes, 2 s on FAT, 10 ms on exFAT, 1 ns on most), and a change
// within the same granule keeps the stamp. The granularity divides 10^9 ns
// and every stamp is a multiple of it, so the greatest common divisor of the
// stamps' nanoseconds and 10^9 is at least the granularity; stamps of whole
// seconds may come from a 2 s granularity.
bool provesContent(int fd, const struct stat &st, const timespec &readStart)
{
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0 || remoteTimes(long(fs.f_type)))
        return false;
    constexpr std::int64_t second = 1000000000;
    const std::int64_t granularity =
        std::gcd(std::gcd(second, std::int64_t(st.st_ctim.tv_nsec)), std::int64_t(st.st_mtim.tv_nsec));
    const std::int64_t granule = granularity == second ? 2 * second : granularity;
    const std::int64_t changed = std::int64_t(st.st_ctim.tv_sec) * second + st.st_ctim.tv_nsec;
    const std::int64_t began = std::int64_t(readStart.tv_sec) * second + readStart.tv_nsec;
    return changed + granule <= began;
}

std::mutex &mutex()
{
    return g_mutex;
}

Entry *find(const QString &path, const QByteArray &keys)
{
    for (Entry &e : g_entries) {
        if (e.path == path && e.keys == keys)
            return &e;
    }
    return nullptr;
}

void remember(Entry entry)
{
    if (Entry *e = find(entry.path, entry.keys)) {
        *e = std::move(entry);
        return;
    }
    if (g_entries.size() >= MaxEntries)
        g_entries.removeFirst();
    g_entries.append(std::move(entry));
}

} // namespace keelstart::hivecache
