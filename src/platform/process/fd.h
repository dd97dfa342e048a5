#pragma once

#include <cstddef>
#include <sys/types.h>
#include <utility>

namespace keelstart {

// One open file descriptor, owned: closed when the owner goes, on every way
// out. Moves, never copies. -1 is "none".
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
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return m_fd; }
    bool ok() const { return m_fd >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(m_fd, -1); }
    // Closes the one held now (if any) and holds `fd`; reports whether that
    // close succeeded (true when there was none), errno telling why not.
    bool reset(int fd = -1);

private:
    int m_fd;
};

// read(2) and write(2), taken up again when a signal cut them short (EINTR):
// what they return otherwise, errno set as they set it.
ssize_t readRetrying(int fd, void *buffer, size_t size);
ssize_t writeRetrying(int fd, const void *bytes, size_t size);

// Writes all `size` bytes, however many calls that takes. False on the first
// failure (errno tells why; EAGAIN for a non-blocking descriptor that is full,
// EIO for one that takes nothing and reports no error).
bool writeAll(int fd, const void *bytes, size_t size);

// A pipe whose two ends are closed on exec (and are non-blocking with
// `nonBlocking`). False with errno set when the system has none to give.
bool makePipe(Fd *readEnd, Fd *writeEnd, bool nonBlocking = false);

} // namespace keelstart
