#include "fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace keelstart {

bool Fd::reset(int fd)
{
    const int old = std::exchange(m_fd, fd);
    // close(2) is not retried after EINTR: on Linux the descriptor is gone
    // then, and a retry could close one that another thread just opened.
    return old < 0 || ::close(old) == 0;
}

ssize_t readRetrying(int fd, void *buffer, size_t size)
{
    ssize_t got;
    do
        got = ::read(fd, buffer, size);
    while (got < 0 && errno == EINTR);
    return got;
}

ssize_t writeRetrying(int fd, const void *bytes, size_t size)
{
    ssize_t put;
    do
        put = ::write(fd, bytes, size);
    while (put < 0 && errno == EINTR);
    return put;
}

bool writeAll(int fd, const void *bytes, size_t size)
{
    const char *p = static_cast<const char *>(bytes);
    while (size > 0) {
        const ssize_t put = writeRetrying(fd, p, size);
        if (put < 0)
            return false;
        if (put == 0) {
            // Nothing taken and no error: a descriptor that will never take
            // more (write(2) does this only for size 0 on pipes and files).
            errno = EIO;
            return false;
        }
        p += put;
        size -= size_t(put);
    }
    return true;
}

bool makePipe(Fd *readEnd, Fd *writeEnd, bool nonBlocking)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) != 0)
        return false;
    readEnd->reset(ends[0]);
    writeEnd->reset(ends[1]);
    return true;
}

} // namespace keelstart
