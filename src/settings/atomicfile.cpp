#include "atomicfile.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace keelstart::atomicfile {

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

namespace {

// Opens the lock file. Without `create`, an absent lock is no failure (the
// result is then none, with errno ENOENT, and `why` stays as it is).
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
// under its name. Mode 0666 lets the umask decide for a new file; a replaced
// one keeps its permissions. Returns the temporary name, or empty text.
QByteArray writeTemp(const Target &t, const QByteArray &bytes, struct stat *written)
{
    auto fill = [&](int fd) {
        return writeAll(fd, bytes.constData(), size_t(bytes.size())) && (!t.exists || ::fchmod(fd, t.mode) == 0)
               && ::fsync(fd) == 0 && ::fstat(fd, written) == 0;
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

} // namespace

Lock Lock::take(const Target &target, QString *why)
{
    Lock lock;
    Fd fd = openLock(target, true, why);
    if (!fd.ok())
        return lock;
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return lock;
    }
    removeStaleTemps(target);
    lock.m_fd = std::move(fd);
    return lock;
}

QString lockProblem(const Target &target)
{
    QString why;
    openLock(target, false, &why);
    return why;
}

bool replace(const Target &t, const QByteArray &bytes, struct stat *written)
{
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

} // namespace keelstart::atomicfile
