#pragma once

#include <cstddef>
#include <sys/types.h>

namespace keelstart {

// Writes to a pipe whose reader may be gone without raising SIGPIPE, whatever
// the process does with that signal: it is blocked for this thread meanwhile
// and a SIGPIPE raised by this write is taken back (one that was pending
// before stays pending). Taken up again after EINTR. Returns write()'s result,
// errno set as write() set it (EPIPE for a reader that is gone).
ssize_t writeToPipe(int fd, const void *data, size_t size);

// Switches O_NONBLOCK on or off for the open file behind `fd` (which every
// copy of the descriptor shares, also a child's). False with errno set where
// fcntl() fails.
bool setNonBlocking(int fd, bool on);

} // namespace keelstart
