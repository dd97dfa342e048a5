#include "hivefile.h"

#include "atomicfile.h"
#include "hivecache.h"
#include "hivescan.h"
#include "platform/process/fd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace keelstart::hivefile {

using hivecache::Entry;
using hivecache::Identity;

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

Loaded tooLarge(const QString &path)
{
    return broken(path, Loaded::TooLarge, 0, 0, QStringLiteral("larger than 16 MiB"));
}

// Reads until the end, or until more than `limit` bytes have come (the file
// grew meanwhile): then false with `*overLimit` set.
bool readAll(int fd, qint64 limit, QByteArray *out, bool *overLimit, qint64 sizeHint = 0)
{
    // The size the file had when opened: read into place, not into a buffer
    // that grows (and for a moment is there twice).
    out->reserve(qsizetype(std::clamp<qint64>(sizeHint, 0, limit) + 1));
    char buf[65536];
    for (;;) {
        const ssize_t n = readRetrying(fd, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        out->append(buf, n);
        if (out->size() > limit) {
            *overLimit = true;
            return false;
        }
    }
}

// Whether the file on `fd`, whose size is that of `bytes`, holds them.
bool sameContent(int fd, const QByteArray &bytes)
{
    char buf[65536];
    qsizetype at = 0;
    while (at < bytes.size()) {
        const ssize_t n = readRetrying(fd, buf, size_t(std::min<qsizetype>(qsizetype(sizeof buf), bytes.size() - at)));
        if (n <= 0 || std::memcmp(buf, bytes.constData() + at, size_t(n)) != 0)
            return false;
        at += n;
    }
    return true;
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
        *out = tooLarge(path);
        return Fd();
    }
    // O_NONBLOCK stays: it changes nothing for a regular file.
    return fd;
}

// With `latest`, the file's bytes are read whatever its identity says: a
// write is never based on what was kept of an earlier read.
Loaded loadFile(const QString &path, bool latest)
{
    const std::lock_guard<std::mutex> guard(hivecache::mutex());
    Entry *cached = hivecache::find(path, QByteArray());
    struct stat st;
    const bool same = cached && ::stat(QFile::encodeName(path).constData(), &st) == 0
                      && Identity::of(st) == cached->identity;
    if (same && cached->trusted && !latest)
        return cached->loaded;

    const timespec readStart = hivecache::fileClock();
    Loaded out;
    Fd fd = openRegular(path, false, &st, &out);
    if (!fd.ok())
        return out;
    // Changed too recently for its identity to prove its content (or a
    // write, which always reads): the content itself decides. A change while
    // it is read leaves it unproven, so it is looked at again next time.
    const bool stillSame = same && Identity::of(st) == cached->identity;
    if (stillSame && sameContent(fd.get(), cached->bytes)) {
        cached->trusted = hivecache::provesContent(fd.get(), st, readStart);
        return cached->loaded;
    }
    if (stillSame && ::lseek(fd.get(), 0, SEEK_SET) != 0)
        return systemError(path, errno);
    QByteArray bytes;
    bool over = false;
    if (!readAll(fd.get(), MaxHiveSize, &bytes, &over, st.st_size))
        return over ? tooLarge(path) : systemError(path, errno);
    if (::fstat(fd.get(), &st) != 0)
        return systemError(path, errno);
    if (bytes.isEmpty())
        return out;

    Entry entry;
    entry.path = path;
    entry.identity = Identity::of(st);
    entry.trusted = hivecache::provesContent(fd.get(), st, readStart);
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
    hivecache::remember(std::move(entry));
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
        targets << hivescan::target(key);
        tag += targets.last() + '\n';
    }
    if (tag.isEmpty())
        tag = "\n";

    const std::lock_guard<std::mutex> guard(hivecache::mutex());
    Entry *cached = hivecache::find(path, tag);
    struct stat st;
    if (cached && ::stat(QFile::encodeName(path).constData(), &st) == 0 && Identity::of(st) == cached->identity)
        return cached->loaded; // only trusted scans are kept

    const timespec readStart = hivecache::fileClock();
    Loaded out;
    // Wine's own file may be of any size: only the kept part is held.
    Fd fd = openRegular(path, true, &st, &out);
    if (!fd.ok())
        return out;
    const hivescan::Scanned scanned = hivescan::scan(fd.get(), targets, MaxHiveSize);
    switch (scanned.status) {
    case hivescan::Scanned::Ok:
        break;
    case hivescan::Scanned::Absent:
        return Loaded();
    case hivescan::Scanned::TooLarge:
        return tooLarge(path);
    case hivescan::Scanned::System:
        return systemError(path, scanned.error);
    }
    hive::ParseError error;
    std::optional<hive::Hive> parsed = hive::Hive::parse(scanned.kept, &error);
    if (!parsed) {
        const QList<int> &lines = scanned.lines;
        const int line = error.line >= 1 && error.line <= lines.size() ? lines[error.line - 1] : error.line;
        return broken(path, Loaded::Unparsable, line, 0, error.reason);
    }
    out.status = Loaded::Ok;
    out.hive = std::move(*parsed);
    out.hive.buildIndex();
    if (::fstat(fd.get(), &st) == 0 && hivecache::provesContent(fd.get(), st, readStart)) {
        Entry entry;
        entry.path = path;
        entry.keys = tag;
        entry.identity = Identity::of(st);
        entry.trusted = true;
        entry.loaded = out;
        hivecache::remember(std::move(entry));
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

Outcome update(const QString &path,
               const std::function<hive::Hive()> &fresh,
               const std::function<Change(hive::Hive &)> &change,
               Loaded *latestOut,
               QString *why)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return Outcome::Failed;
    atomicfile::Target target;
    if (!atomicfile::resolve(path, &target)) {
        // Nothing is locked, made or written where the path leads.
        const Loaded latest = loadFile(path, true);
        if (latestOut)
            *latestOut = latest;
        if (why)
            *why = brokenNote(path, latest);
        return Outcome::Failed;
    }
    // Held until the function returns, after the rename. Whatever the path
    // meant before the lock, the file is read through it now.
    const atomicfile::Lock lock = atomicfile::Lock::take(target, why);
    if (!lock.held())
        return Outcome::Failed;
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
    if (!atomicfile::replace(target, bytes, &written))
        return Outcome::Failed;
    h.adopt(bytes);
    // The next read finds what was written here, unless the file changed meanwhile.
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) == 0 && st.st_dev == written.st_dev
        && st.st_ino == written.st_ino && st.st_size == bytes.size()) {
        const std::lock_guard<std::mutex> guard(hivecache::mutex());
        Entry entry;
        entry.path = path;
        entry.identity = Identity::of(st);
        entry.trusted = false; // changed just now: confirmed by content first
        entry.bytes = bytes;
        entry.loaded.status = Loaded::Ok;
        entry.loaded.hive = std::move(h);
        entry.loaded.hive.buildIndex();
        hivecache::remember(std::move(entry));
    }
    return Outcome::Written;
}

QString diagnose(const QString &path)
{
    const Loaded loaded = load(path);
    if (loaded.status == Loaded::Broken)
        return brokenNote(path, loaded);
    atomicfile::Target target;
    if (atomicfile::resolve(path, &target))
        return atomicfile::lockProblem(target);
    return QString();
}

} // namespace keelstart::hivefile
