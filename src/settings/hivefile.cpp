#include "hivefile.h"

#include "platform/process/fd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtDebug>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <numeric>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utility>

namespace keelstart::hivefile {

namespace {

void warn(const QString &path, int line, const QString &reason)
{
    const QString where = line > 0 ? QStringLiteral("%1:%2").arg(path).arg(line) : path;
    qWarning().noquote() << QStringLiteral("keelstart: registry file %1: %2; "
                                           "its keys cannot be opened and the file is left as it is")
                                .arg(where, reason);
}

Loaded broken(const QString &path, Loaded::Problem problem, int line, int error, const QString &reason)
{
    warn(path, line, reason);
    Loaded out;
    out.status = Loaded::Broken;
    out.problem = problem;
    out.line = line;
    out.error = error;
    return out;
}

Loaded systemError(const QString &path, int error)
{
    return broken(path, Loaded::System, 0, error, QString::fromLocal8Bit(std::strerror(error)));
}

// Reads until the end, or until more than `limit` bytes have come (the file
// grew meanwhile): then false with `*tooLarge` set.
bool readAll(int fd, qint64 limit, QByteArray *out, bool *tooLarge, qint64 sizeHint = 0)
{
    // The size the file had when opened: read into place, not into a buffer
    // that grows (and for a moment is there twice).
    out->reserve(qsizetype(std::clamp<qint64>(sizeHint, 0, limit) + 1));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out->append(buf, n);
        if (out->size() > limit) {
            *tooLarge = true;
            return false;
        }
    }
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The parsed files, kept by identity

struct Identity
{
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static Identity of(const struct stat &st)
    {
        return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const Identity &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec
               && mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec
               && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// The clock that stamps file times on a local file system (the kernel's
// coarse clock; a finer stamp only ever lies later).
timespec fileClock()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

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

// Whether the file's identity, taken when its reading began at `readStart`,
// proves its content from now on: any later change must then show as another
// change time. The file system stores times truncated to its granularity (1 s
// on ext4 with 128-byte inodes, 2 s on FAT, 10 ms on exFAT, 1 ns on most), and
// a change within the same granule keeps the stamp. The granularity divides
// 10^9 ns and every stamp is a multiple of it, so the greatest common divisor
// of the stamps' nanoseconds and 10^9 is at least the granularity; stamps of
// whole seconds may come from a 2 s granularity. Trusted only once the whole
// granule that holds the change time lies before the reading.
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

struct Entry
{
    QString path;
    QByteArray keys; // empty: the whole file; else what loadKeys() kept
    Identity identity;
    bool trusted = false; // identity alone proves the content
    QByteArray bytes;     // the whole file's bytes, to confirm an untrusted entry
    Loaded loaded;
};

// A few files at most: user.reg and the game key of system.reg.
constexpr int kMaxEntries = 4;
std::mutex g_cacheMutex;
QList<Entry> g_cache;

Entry *findEntry(const QString &path, const QByteArray &keys)
{
    for (Entry &e : g_cache) {
        if (e.path == path && e.keys == keys)
            return &e;
    }
    return nullptr;
}

void remember(Entry entry)
{
    if (Entry *e = findEntry(entry.path, entry.keys)) {
        *e = std::move(entry);
        return;
    }
    if (g_cache.size() >= kMaxEntries)
        g_cache.removeFirst();
    g_cache.append(std::move(entry));
}

// Opens a hive file for reading: a regular file, followed through links, of
// at most MaxHiveSize bytes unless `anySize`. O_NONBLOCK: a FIFO put in the
// file's place must not block the start.
Fd openRegular(const QString &path, bool anySize, struct stat *st, Loaded *out)
{
    Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok()) {
        // ENOTDIR: a part of the path is a file, so no hive can be there.
        const int error = errno;
        struct stat link;
        if (error == ENOENT && ::lstat(QFile::encodeName(path).constData(), &link) == 0 && S_ISLNK(link.st_mode))
            *out = broken(path, Loaded::DanglingLink, 0, 0,
                          QStringLiteral("a symbolic link to %1, which does not exist").arg(QFile::symLinkTarget(path)));
        else if (error != ENOENT && error != ENOTDIR)
            *out = systemError(path, error);
        return Fd();
    }
    if (::fstat(fd.get(), st) != 0) {
        *out = systemError(path, errno);
        return Fd();
    }
    if (!S_ISREG(st->st_mode)) {
        *out = broken(path, Loaded::NotRegular, 0, 0, QStringLiteral("not a regular file"));
        return Fd();
    }
    if (!anySize && st->st_size > MaxHiveSize) {
        *out = broken(path, Loaded::TooLarge, 0, 0, QStringLiteral("larger than 16 MiB"));
        return Fd();
    }
    // O_NONBLOCK stays: it changes nothing for a regular file.
    return fd;
}

// ---------------------------------------------------------------------------
// Scanning for a few keys

enum class Match { No, Equal, Below, Unsure };

// How the key line `line` (its "[" at `p`) relates to `target`, a folded
// path. Wine writes plain ASCII names with "\\" between the elements, which
// are compared here byte by byte, folded on the fly; most lines differ from
// the target within the first few bytes. Unsure: another escape, a byte above
// ASCII or an empty element; the caller then takes the full way.
Match matchSection(const char *line, qsizetype n, qsizetype p, const QByteArray &target)
{
    if (target.isEmpty())
        return Match::Unsure; // the root: every key lies below it
    qsizetype j = 0;
    bool elementStart = true;
    for (qsizetype i = p + 1; i < n; ++i) {
        char c = line[i];
        if (c == ']') {
            if (elementStart)
                return Match::Unsure;
            return j == target.size() ? Match::Equal : Match::No;
        }
        if (c == '\\') {
            if (elementStart || i + 1 >= n || line[i + 1] != '\\')
                return Match::Unsure;
            if (j == target.size())
                return Match::Unsure; // equal or below: the full way decides
            if (target[j] != '\\')
                return Match::No;
            ++i;
            ++j;
            elementStart = true;
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80)
            return Match::Unsure;
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (j >= target.size() || target[j] != c)
            return Match::No;
        ++j;
        elementStart = false;
    }
    return Match::No; // no closing "]": Wine skips the line
}

// The full way: the key line unescaped and its path folded, as UTF-8.
bool foldedSection(const QByteArray &line, qsizetype p, QByteArray *out)
{
    QString path;
    if (hive::unescape(line, p + 1, ']', &path) < 0)
        return false;
    QStringList folded;
    for (const QString &element : path.split(u'\\', Qt::SkipEmptyParts))
        folded << hive::foldName(element);
    *out = folded.join(u'\\').toUtf8();
    return true;
}

QByteArray foldedKey(const QStringList &key)
{
    QStringList folded;
    for (const QString &element : key) {
        if (!element.isEmpty())
            folded << hive::foldName(element);
    }
    return folded.join(u'\\').toUtf8();
}

// Keeps the head and the sections of `targets` from the hive on `fd`; the
// kept lines' numbers in the file go to `lines`.
Loaded scan(const QString &path, int fd, const QList<QByteArray> &targets, QByteArray *kept, QList<int> *lines)
{
    enum Keep { Skip, Whole, HeaderOnly };
    QList<bool> below(targets.size(), false); // a section below that key was kept
    bool head = true;
    Keep keep = Skip;
    int lineNo = 0;
    QByteArray folded;
    auto take = [&](const char *raw, qsizetype size) {
        ++lineNo;
        qsizetype p = 0;
        // The blanks Wine's loader skips (isspace), as the parser does.
        while (p < size && (raw[p] == ' ' || raw[p] == '\t' || raw[p] == '\v' || raw[p] == '\f' || raw[p] == '\r'))
            ++p;
        if (lineNo > 1 && p < size && raw[p] == '[') {
            head = false;
            keep = Skip;
            bool unsure = false;
            QList<Match> matches;
            matches.reserve(targets.size());
            for (const QByteArray &target : targets) {
                matches << matchSection(raw, size, p, target);
                unsure = unsure || matches.last() == Match::Unsure;
            }
            if (unsure) {
                const QByteArray line(raw, size);
                for (qsizetype t = 0; t < targets.size(); ++t) {
                    const QByteArray &target = targets[t];
                    matches[t] = Match::No;
                    if (!foldedSection(line, p, &folded))
                        continue;
                    if (folded == target)
                        matches[t] = Match::Equal;
                    else if (target.isEmpty() || (folded.startsWith(target) && folded.size() > target.size()
                                                  && folded[target.size()] == '\\'))
                        matches[t] = Match::Below;
                }
            }
            for (qsizetype t = 0; t < targets.size(); ++t) {
                if (matches[t] == Match::Equal) {
                    keep = Whole;
                    break;
                }
                if (matches[t] == Match::Below && !below[t]) {
                    // Enough to show that the key exists.
                    below[t] = true;
                    keep = HeaderOnly;
                }
            }
            if (keep != Skip) {
                kept->append(raw, size);
                *lines << lineNo;
                if (keep == HeaderOnly)
                    keep = Skip;
            }
            return;
        }
        if (head || keep == Whole) {
            kept->append(raw, size);
            *lines << lineNo;
        }
    };

    char buf[65536];
    QByteArray pending;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return systemError(path, errno);
        }
        if (n == 0)
            break;
        qsizetype start = 0;
        for (;;) {
            const void *nl = std::memchr(buf + start, '\n', size_t(n - start));
            if (!nl)
                break;
            const qsizetype end = static_cast<const char *>(nl) - buf + 1;
            if (pending.isEmpty()) {
                take(buf + start, end - start);
            } else {
                pending.append(buf + start, end - start);
                take(pending.constData(), pending.size());
                pending.clear();
            }
            start = end;
        }
        pending.append(buf + start, n - start);
        // A line longer than any hive may be is no hive.
        if (kept->size() > MaxHiveSize || pending.size() > MaxHiveSize)
            return broken(path, Loaded::TooLarge, 0, 0, QStringLiteral("larger than 16 MiB"));
    }
    if (!pending.isEmpty())
        take(pending.constData(), pending.size());
    Loaded ok;
    ok.status = kept->isEmpty() ? Loaded::Absent : Loaded::Ok;
    return ok;
}

// Whether the file on `fd`, whose size is that of `bytes`, holds them.
bool sameContent(int fd, const QByteArray &bytes)
{
    char buf[65536];
    qsizetype at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::read(fd, buf, size_t(std::min<qsizetype>(qsizetype(sizeof buf), bytes.size() - at)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || std::memcmp(buf, bytes.constData() + at, size_t(n)) != 0)
            return false;
        at += n;
    }
    return true;
}

} // namespace

namespace {

// With `latest`, the file's bytes are read whatever its identity says: a
// write is never based on what was kept of an earlier read.
Loaded loadFile(const QString &path, bool latest)
{
    const std::lock_guard<std::mutex> guard(g_cacheMutex);
    Entry *cached = findEntry(path, QByteArray());
    struct stat st;
    const bool same = cached && ::stat(QFile::encodeName(path).constData(), &st) == 0
                      && Identity::of(st) == cached->identity;
    if (same && cached->trusted && !latest)
        return cached->loaded;

    const timespec readStart = fileClock();
    Loaded out;
    Fd fd = openRegular(path, false, &st, &out);
    if (!fd.ok())
        return out;
    // Changed too recently for its identity to prove its content (or a
    // write, which always reads): the content itself decides. A change while
    // it is read leaves it unproven, so it is looked at again next time.
    const bool stillSame = same && Identity::of(st) == cached->identity;
    if (stillSame && sameContent(fd.get(), cached->bytes)) {
        cached->trusted = provesContent(fd.get(), st, readStart);
        return cached->loaded;
    }
    if (stillSame && ::lseek(fd.get(), 0, SEEK_SET) != 0)
        return systemError(path, errno);
    QByteArray bytes;
    bool tooLarge = false;
    if (!readAll(fd.get(), MaxHiveSize, &bytes, &tooLarge, st.st_size)) {
        if (tooLarge)
            return broken(path, Loaded::TooLarge, 0, 0, QStringLiteral("larger than 16 MiB"));
        return systemError(path, errno);
    }
    if (::fstat(fd.get(), &st) != 0)
        return systemError(path, errno);
    if (bytes.isEmpty())
        return out;

    Entry entry;
    entry.path = path;
    entry.identity = Identity::of(st);
    entry.trusted = provesContent(fd.get(), st, readStart);
    if (cached && cached->bytes == bytes) {
        entry.loaded = cached->loaded;
    } else {
        hive::ParseError error;
        std::optional<hive::Hive> parsed = hive::Hive::parse(bytes, &error);
        if (!parsed)
            return broken(path, Loaded::Unparsable, error.line, 0, error.reason);
        entry.loaded.status = Loaded::Ok;
        entry.loaded.hive = std::move(*parsed);
        entry.loaded.hive.buildIndex(); // before copies are handed out, so that they share it
    }
    entry.bytes = std::move(bytes);
    out = entry.loaded;
    remember(std::move(entry));
    return out;
}

} // namespace

Loaded load(const QString &path)
{
    return loadFile(path, false);
}

Loaded loadKeys(const QString &path, const QList<QStringList> &keys)
{
    QList<QByteArray> targets;
    QByteArray tag;
    for (const QStringList &key : keys) {
        targets << foldedKey(key);
        tag += targets.last() + '\n';
    }
    if (tag.isEmpty())
        tag = "\n";

    const std::lock_guard<std::mutex> guard(g_cacheMutex);
    Entry *cached = findEntry(path, tag);
    struct stat st;
    if (cached && ::stat(QFile::encodeName(path).constData(), &st) == 0 && Identity::of(st) == cached->identity)
        return cached->loaded; // only trusted scans are kept

    const timespec readStart = fileClock();
    Loaded out;
    // Wine's own file may be of any size: only the kept part is held.
    Fd fd = openRegular(path, true, &st, &out);
    if (!fd.ok())
        return out;
    QByteArray kept;
    QList<int> lines;
    out = scan(path, fd.get(), targets, &kept, &lines);
    if (out.status != Loaded::Ok)
        return out;
    hive::ParseError error;
    std::optional<hive::Hive> parsed = hive::Hive::parse(kept, &error);
    if (!parsed) {
        const int line = error.line >= 1 && error.line <= lines.size() ? lines[error.line - 1] : error.line;
        return broken(path, Loaded::Unparsable, line, 0, error.reason);
    }
    out.hive = std::move(*parsed);
    out.hive.buildIndex();
    if (::fstat(fd.get(), &st) == 0 && provesContent(fd.get(), st, readStart)) {
        Entry entry;
        entry.path = path;
        entry.keys = tag;
        entry.identity = Identity::of(st);
        entry.trusted = true;
        entry.loaded = out;
        remember(std::move(entry));
    }
    return out;
}

QString brokenNote(const QString &path, const Loaded &loaded)
{
    const QString file = QDir::toNativeSeparators(path);
    switch (loaded.problem) {
    case Loaded::None:
        break;
    case Loaded::Unparsable:
        return QStringLiteral("Zeile %1 der Datei %2 konnte nicht gelesen werden; die Datei wurde nicht verändert.")
            .arg(loaded.line)
            .arg(file);
    case Loaded::NotRegular:
        return QStringLiteral("Die Datei %1 konnte nicht gelesen werden, denn sie ist keine gewöhnliche Datei; "
                              "sie wurde nicht verändert.")
            .arg(file);
    case Loaded::TooLarge:
        return QStringLiteral("Die Datei %1 konnte nicht gelesen werden, denn sie ist größer als 16 MiB; "
                              "sie wurde nicht verändert.")
            .arg(file);
    case Loaded::DanglingLink:
        return QStringLiteral("Die Datei %1 konnte nicht gelesen werden, denn sie ist eine symbolische Verknüpfung "
                              "auf %2, das es nicht gibt; sie wurde nicht verändert.")
            .arg(file, QDir::toNativeSeparators(QFile::symLinkTarget(path)));
    case Loaded::System:
        return QStringLiteral("Die Datei %1 konnte nicht gelesen werden (%2); sie wurde nicht verändert.")
            .arg(file, QString::fromLocal8Bit(std::strerror(loaded.error)));
    }
    return QString();
}

namespace {

// ---------------------------------------------------------------------------
// Replacing

// The file that a write replaces: a symbolic link is followed, so the link
// stays and its target is replaced; the folder is the real one, so that every
// path to the file finds the same lock beside it.
struct Target
{
    QByteArray path;
    QByteArray dir;
    QByteArray name;
    bool exists = false;
    mode_t mode = 0;

    QByteArray lock() const { return dir + '/' + name + ".lock"; }
};

// False for a path that names no regular file nor a free place for one (a
// link to nothing, a folder, a device): load() names those.
bool resolve(const QString &path, Target *t)
{
    QByteArray file = QFile::encodeName(path);
    struct stat st;
    if (::lstat(file.constData(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char *real = ::realpath(file.constData(), nullptr);
            if (!real)
                return false;
            file = real;
            std::free(real);
            if (::stat(file.constData(), &st) != 0)
                return false;
        }
        if (!S_ISREG(st.st_mode))
            return false;
        t->exists = true;
        t->mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return false;
    }
    const qsizetype slash = file.lastIndexOf('/');
    const QByteArray dir = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : file.left(slash);
    char *real = ::realpath(dir.constData(), nullptr);
    if (!real)
        return false;
    t->dir = real;
    std::free(real);
    t->name = file.mid(slash + 1);
    t->path = (t->dir == "/" ? QByteArray() : t->dir) + '/' + t->name;
    return true;
}

// Opens the lock file; O_NOFOLLOW: a link put in its place must not make us
// create or lock a file elsewhere. Without `create`, an absent lock is no
// failure (the result is then -1 with errno ENOENT).
Fd openLock(const Target &t, bool create, QString *why)
{
    const QByteArray lock = t.lock();
    Fd fd(::open(lock.constData(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0), 0666));
    if (fd.ok() || !why || (!create && errno == ENOENT))
        return fd;
    const int error = errno;
    const QString file = QDir::toNativeSeparators(QFile::decodeName(lock));
    const QString hive = QDir::toNativeSeparators(QFile::decodeName(t.path));
    struct stat st;
    if (::lstat(lock.constData(), &st) == 0 && S_ISLNK(st.st_mode))
        *why = QStringLiteral("Die Sperrdatei %1 ist eine symbolische Verknüpfung und wird nicht benutzt; "
                              "die Datei %2 wurde nicht verändert.")
                   .arg(file, hive);
    else
        *why = QStringLiteral("Die Sperrdatei %1 konnte nicht geöffnet werden (%2); die Datei %3 wurde nicht verändert.")
                   .arg(file, QString::fromLocal8Bit(std::strerror(error)), hive);
    errno = error;
    return fd;
}

// Our temporary files: "<name>.tmp." and six letters or digits.
constexpr int kTempTail = 6;

QByteArray tempName(const Target &t)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray name = t.name + ".tmp.";
    for (int i = 0; i < kTempTail; ++i)
        name += letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))];
    return name;
}

bool isTempName(const Target &t, const char *name)
{
    const QByteArray prefix = t.name + ".tmp.";
    if (std::strncmp(name, prefix.constData(), size_t(prefix.size())) != 0
        || std::strlen(name) != size_t(prefix.size() + kTempTail))
        return false;
    for (const char *p = name + prefix.size(); *p; ++p) {
        if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9')))
            return false;
    }
    return true;
}

// Run under the lock: no writer of ours is between making a temporary file
// and renaming it, so any such file left is from one that was killed.
void removeStaleTemps(const Target &t)
{
    Fd dirFd(::open(t.dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.ok())
        return;
    DIR *dir = ::fdopendir(::dup(dirFd.get()));
    if (!dir)
        return;
    QList<QByteArray> stale;
    while (const dirent *e = ::readdir(dir)) {
        if (isTempName(t, e->d_name))
            stale << QByteArray(e->d_name);
    }
    ::closedir(dir);
    for (const QByteArray &name : std::as_const(stale)) {
        struct stat st;
        if (::fstatat(dirFd.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
            && st.st_uid == ::geteuid())
            ::unlinkat(dirFd.get(), name.constData(), 0);
    }
}

// Writes `bytes` to a new file in the target's folder that has a name only
// once it is complete and on disk: an unnamed file (O_TMPFILE) linked to a
// temporary name, or, where the file system has none, a temporary file made
// under its name. Mode 0666 lets the umask decide for a new hive; a replaced
// one keeps its permissions. Returns the temporary name, or empty text.
QByteArray writeTemp(const Target &t, const QByteArray &bytes, struct stat *written)
{
    auto fill = [&](int fd) {
        return writeAll(fd, bytes) && (!t.exists || ::fchmod(fd, t.mode) == 0) && ::fsync(fd) == 0
               && ::fstat(fd, written) == 0;
    };
    {
        Fd fd(::open(t.dir.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
        if (fd.ok()) {
            if (!fill(fd.get()))
                return QByteArray();
            const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd.get());
            for (int attempt = 0; attempt < 10; ++attempt) {
                const QByteArray temp = t.dir + '/' + tempName(t);
                if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, temp.constData(), AT_SYMLINK_FOLLOW) == 0)
                    return fd.reset() ? temp : (::unlink(temp.constData()), QByteArray());
                if (errno != EEXIST)
                    break; // no /proc: make it under its name instead
            }
        }
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        const QByteArray temp = t.dir + '/' + tempName(t);
        Fd fd(::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd.ok()) {
            if (errno == EEXIST)
                continue;
            return QByteArray();
        }
        if (fill(fd.get()) && fd.reset())
            return temp;
        fd.reset();
        ::unlink(temp.constData());
        return QByteArray();
    }
    return QByteArray();
}

// Replaces the target by a file holding `bytes`, atomically and durably;
// `written` receives the new file's status.
bool replace(const Target &t, const QByteArray &bytes, struct stat *written)
{
    // The rename needs only the folder's permission; the file's own decides
    // whether this user may change it.
    if (t.exists && ::faccessat(AT_FDCWD, t.path.constData(), W_OK, AT_EACCESS) != 0)
        return false;
    const QByteArray temp = writeTemp(t, bytes, written);
    if (temp.isEmpty())
        return false;
    if (::rename(temp.constData(), t.path.constData()) != 0) {
        ::unlink(temp.constData());
        return false;
    }
    // The rename itself is durable only once the folder is flushed.
    Fd dirFd(::open(t.dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.ok())
        return false;
    // Some file systems cannot flush a folder; the rename has happened there all the same.
    return ::fsync(dirFd.get()) == 0 || errno == EINVAL || errno == ENOTSUP;
}

} // namespace

Outcome update(const QString &path,
               const std::function<hive::Hive()> &fresh,
               const std::function<Change(hive::Hive &)> &change,
               Loaded *latestOut,
               QString *why)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return Outcome::Failed;
    Target target;
    if (!resolve(path, &target)) {
        // Nothing is locked, made or written where the path leads.
        const Loaded latest = loadFile(path, true);
        if (latestOut)
            *latestOut = latest;
        if (why)
            *why = brokenNote(path, latest);
        return Outcome::Failed;
    }
    Fd lock = openLock(target, true, why);
    if (!lock.ok())
        return Outcome::Failed;
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return Outcome::Failed;
    }
    // The lock is released when `lock` closes, after the rename. Whatever
    // the path meant before the lock, the file is read through it now.
    removeStaleTemps(target);
    Loaded latest = loadFile(path, true);
    if (latestOut)
        *latestOut = latest;
    if (latest.status == Loaded::Broken) {
        if (why)
            *why = brokenNote(path, latest);
        return Outcome::Failed;
    }
    hive::Hive h = latest.status == Loaded::Ok ? std::move(latest.hive) : fresh();
    switch (change(h)) {
    case Change::Keep:
        return Outcome::Unchanged;
    case Change::Refuse:
        return Outcome::Failed;
    case Change::Write:
        break;
    }
    const QByteArray bytes = h.toBytes();
    if (bytes.size() > MaxHiveSize) {
        // The next read would refuse such a file. Only growth past the limit
        // is refused: a file up to it is read and written as any other.
        if (why)
            *why = QStringLiteral("Die Datei %1 ist voll: mit dieser Änderung wäre sie größer als 16 MiB. "
                                  "Sie wurde nicht verändert.")
                       .arg(QDir::toNativeSeparators(path));
        return Outcome::Failed;
    }
    struct stat written;
    if (!replace(target, bytes, &written))
        return Outcome::Failed;
    h.adopt(bytes);
    // The next read finds what was written here, unless the file changed meanwhile.
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) == 0 && st.st_dev == written.st_dev
        && st.st_ino == written.st_ino && st.st_size == bytes.size()) {
        const std::lock_guard<std::mutex> guard(g_cacheMutex);
        Entry entry;
        entry.path = path;
        entry.identity = Identity::of(st);
        entry.trusted = false; // changed just now: confirmed by content first
        entry.bytes = bytes;
        entry.loaded.status = Loaded::Ok;
        entry.loaded.hive = std::move(h);
        entry.loaded.hive.buildIndex();
        remember(std::move(entry));
    }
    return Outcome::Written;
}

QString diagnose(const QString &path)
{
    const Loaded loaded = load(path);
    if (loaded.status == Loaded::Broken)
        return brokenNote(path, loaded);
    Target target;
    QString why;
    if (resolve(path, &target))
        openLock(target, false, &why);
    return why;
}

} // namespace keelstart::hivefile
