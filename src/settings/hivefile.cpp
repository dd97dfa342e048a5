#include "hivefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keelstart::hivefile {

namespace {

// Closes the descriptor on every way out.
class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    bool ok() const { return m_fd >= 0; }
    // Closes now and reports whether the close succeeded.
    bool reset()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd < 0 || ::close(fd) == 0;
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

bool readAll(int fd, QByteArray *out)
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

// Replaces `path` by a file holding `bytes`, atomically and durably. A
// symbolic link is followed, so the link stays and its target is replaced.
bool replace(const QString &path, const QByteArray &bytes)
{
    QByteArray target = QFile::encodeName(path);
    mode_t mode = 0644;
    struct stat st;
    if (::lstat(target.constData(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char *real = ::realpath(target.constData(), nullptr);
            if (!real)
                return false;
            target = real;
            std::free(real);
            if (::stat(target.constData(), &st) != 0)
                return false;
        }
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return false;
    }

    QByteArray temp = target + ".XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.ok())
        return false;
    const bool written = writeAll(fd.get(), bytes) && ::fchmod(fd.get(), mode) == 0
                         && ::fsync(fd.get()) == 0 && fd.reset()
                         && ::rename(temp.constData(), target.constData()) == 0;
    if (!written) {
        fd.reset();
        ::unlink(temp.constData());
        return false;
    }
    // The rename itself is durable only once the folder is flushed.
    const QByteArray dir = QFile::encodeName(QFileInfo(QFile::decodeName(target)).absolutePath());
    Fd dirFd(::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.ok())
        return false;
    // Some file systems cannot flush a folder; the rename has happened there all the same.
    return ::fsync(dirFd.get()) == 0 || errno == EINVAL || errno == ENOTSUP;
}

} // namespace

Loaded load(const QString &path)
{
    Loaded out;
    Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        // ENOTDIR: a part of the path is a file, so no hive can be there.
        if (errno != ENOENT && errno != ENOTDIR) {
            warn(path, 0, QString::fromLocal8Bit(std::strerror(errno)));
            out.status = Loaded::Broken;
        }
        return out;
    }
    QByteArray bytes;
    if (!readAll(fd.get(), &bytes)) {
        warn(path, 0, QString::fromLocal8Bit(std::strerror(errno)));
        out.status = Loaded::Broken;
        return out;
    }
    if (bytes.isEmpty())
        return out;
    hive::ParseError error;
    std::optional<hive::Hive> parsed = hive::Hive::parse(bytes, &error);
    if (!parsed) {
        warn(path, error.line, error.reason);
        out.status = Loaded::Broken;
        return out;
    }
    out.status = Loaded::Ok;
    out.hive = std::move(*parsed);
    return out;
}

Outcome update(const QString &path,
               const std::function<hive::Hive()> &fresh,
               const std::function<Change(hive::Hive &)> &change)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return Outcome::Failed;
    Fd lock(::open(QFile::encodeName(path + QStringLiteral(".lock")).constData(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock.ok())
        return Outcome::Failed;
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return Outcome::Failed;
    }
    // The lock is released when `lock` closes, after the rename.
    Loaded latest = load(path);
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
    return replace(path, h.toBytes()) ? Outcome::Written : Outcome::Failed;
}

} // namespace keelstart::hivefile
