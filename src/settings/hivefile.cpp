#include "hivefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtDebug>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace keelstart::hivefile {

namespace {

// Closes the descriptor on every way out.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    int get() const { return m_fd; }
    bool ok() const { return m_fd >= 0; }
    // Closes now and reports whether the close succeeded.
    bool reset(int fd = -1)
    {
        const int old = m_fd;
        m_fd = fd;
        return old < 0 || ::close(old) == 0;
    }

private:
    int m_fd;
};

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
bool readAll(int fd, qint64 limit, QByteArray *out, bool *tooLarge)
{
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

bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The clock that stamps file times. A file whose change time lies before the
// moment its reading began cannot change again without a later change time;
// one changed within the same tick of this clock could, keeping its identity,
// so its identity alone is not trusted until the clock has moved on.
timespec fileClock()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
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
        if (errno != ENOENT && errno != ENOTDIR)
            *out = systemError(path, errno);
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
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// ---------------------------------------------------------------------------
// Scanning for a few keys

// The folded path of the key line at `p` ("[" there), as UTF-8. Wine writes
// plain ASCII names with "\\" between the elements, which are folded here
// byte by byte; any other escape or byte goes the full way.
bool foldedSection(const QByteArray &line, qsizetype p, QByteArray *out)
{
    out->clear();
    const qsizetype n = line.size();
    bool fast = true;
    qsizetype i = p + 1;
    for (; i < n; ++i) {
        const char c = line[i];
        if (c == ']')
            break;
        if (c == '\\') {
            // A separator between two non-empty elements.
            if (i + 2 < n && line[i + 1] == '\\' && !out->isEmpty() && out->back() != '\\' && line[i + 2] != ']') {
                *out += '\\';
                ++i;
                continue;
            }
            fast = false;
            break;
        }
        if (static_cast<unsigned char>(c) >= 0x80) {
            fast = false;
            break;
        }
        *out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    if (fast)
        return i < n;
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
    auto take = [&](const QByteArray &raw) {
        ++lineNo;
        qsizetype p = 0;
        while (p < raw.size() && (raw[p] == ' ' || raw[p] == '\t'))
            ++p;
        if (lineNo > 1 && p < raw.size() && raw[p] == '[') {
            head = false;
            keep = Skip;
            if (foldedSection(raw, p, &folded)) {
                for (qsizetype t = 0; t < targets.size(); ++t) {
                    const QByteArray &target = targets[t];
                    if (folded == target) {
                        keep = Whole;
                        break;
                    }
                    if (!below[t] && (target.isEmpty() || (folded.startsWith(target) && folded.size() > target.size()
                                                           && folded[target.size()] == '\\'))) {
                        // Enough to show that the key exists.
                        below[t] = true;
                        keep = HeaderOnly;
                    }
                }
            }
            if (keep != Skip) {
                *kept += raw;
                *lines << lineNo;
                if (keep == HeaderOnly)
                    keep = Skip;
            }
            return;
        }
        if (head || keep == Whole) {
            *kept += raw;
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
                take(QByteArray::fromRawData(buf + start, end - start));
            } else {
                pending.append(buf + start, end - start);
                take(pending);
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
        take(pending);
    Loaded ok;
    ok.status = kept->isEmpty() ? Loaded::Absent : Loaded::Ok;
    return ok;
}

} // namespace

Loaded load(const QString &path)
{
    const std::lock_guard<std::mutex> guard(g_cacheMutex);
    Entry *cached = findEntry(path, QByteArray());
    struct stat st;
    if (cached && ::stat(QFile::encodeName(path).constData(), &st) == 0 && cached->trusted
        && Identity::of(st) == cached->identity)
        return cached->loaded;

    const timespec readStart = fileClock();
    Loaded out;
    Fd fd = openRegular(path, false, &st, &out);
    if (!fd.ok())
        return out;
    QByteArray bytes;
    bool tooLarge = false;
    if (!readAll(fd.get(), MaxHiveSize, &bytes, &tooLarge)) {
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
    entry.trusted = before(st.st_ctim, readStart);
    if (cached && cached->bytes == bytes) {
        entry.loaded = cached->loaded;
    } else {
        hive::ParseError error;
        std::optional<hive::Hive> parsed = hive::Hive::parse(bytes, &error);
        if (!parsed)
            return broken(path, Loaded::Unparsable, error.line, 0, error.reason);
        entry.loaded.status = Loaded::Ok;
        entry.loaded.hive = std::move(*parsed);
    }
    entry.bytes = std::move(bytes);
    out = entry.loaded;
    remember(std::move(entry));
    return out;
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
    if (::fstat(fd.get(), &st) == 0 && before(st.st_ctim, readStart)) {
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
// stays and its target is replaced.
struct Target
{
    QByteArray path;
    QByteArray dir;
    QByteArray name;
    bool exists = false;
    mode_t mode = 0;
};

bool resolve(const QString &path, Target *t)
{
    t->path = QFile::encodeName(path);
    struct stat st;
    if (::lstat(t->path.constData(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char *real = ::realpath(t->path.constData(), nullptr);
            if (!real)
                return false;
            t->path = real;
            std::free(real);
            if (::stat(t->path.constData(), &st) != 0)
                return false;
        }
        t->exists = true;
        t->mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return false;
    }
    const qsizetype slash = t->path.lastIndexOf('/');
    t->dir = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : t->path.left(slash);
    t->name = t->path.mid(slash + 1);
    return true;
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
QByteArray writeTemp(const Target &t, const QByteArray &bytes)
{
    auto fill = [&](int fd) {
        return writeAll(fd, bytes) && (!t.exists || ::fchmod(fd, t.mode) == 0) && ::fsync(fd) == 0;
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

// Replaces the target by a file holding `bytes`, atomically and durably.
bool replace(const Target &t, const QByteArray &bytes)
{
    // The rename needs only the folder's permission; the file's own decides
    // whether this user may change it.
    if (t.exists && ::faccessat(AT_FDCWD, t.path.constData(), W_OK, AT_EACCESS) != 0)
        return false;
    const QByteArray temp = writeTemp(t, bytes);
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
               Loaded *latestOut)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return Outcome::Failed;
    // O_NOFOLLOW: a link put in the lock's place must not make us create or
    // lock a file elsewhere.
    Fd lock(::open(QFile::encodeName(path + QStringLiteral(".lock")).constData(),
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (!lock.ok())
        return Outcome::Failed;
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return Outcome::Failed;
    }
    // The lock is released when `lock` closes, after the rename.
    Target target;
    if (!resolve(path, &target))
        return Outcome::Failed;
    removeStaleTemps(target);
    Loaded latest = load(path);
    if (latestOut)
        *latestOut = latest;
    if (latest.status == Loaded::Broken)
        return Outcome::Failed;
    hive::Hive h = latest.status == Loaded::Ok ? std::move(latest.hive) : fresh();
    switch (change(h)) {
    case Change::Keep:
        return Outcome::Unchanged;
    case Change::Refuse:
        return Outcome::Failed;
    case Change::Write:
        break;
    }
    return replace(target, h.toBytes()) ? Outcome::Written : Outcome::Failed;
}

} // namespace keelstart::hivefile
