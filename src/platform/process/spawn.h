#pragma once

#include "fd.h"

#include <QByteArray>

#include <optional>
#include <sys/types.h>
#include <vector>

namespace keelstart {

// The descriptors a child gets as its standard input, output and error and
// as its descriptor 3; -1 leaves one as the launcher's (3: none).
struct StandardFds
{
    int in = -1;
    int out = -1;
    int err = -1;
    int answer = -1; // becomes the child's descriptor 3
};

// Which session a child runs in: one of its own (the game, Wine, a router
// mapping that must outlive the launcher), so that neither the end of the
// launcher nor the closing of its terminal reaches it; or the launcher's (a
// router question, which ends with the launcher anyway).
enum class Session { Own, Launchers };

// Starts `program` (a path, no search) with `args` (the first is the
// program's own name) and the environment `env`, through posix_spawn, never a
// fork of this process. The child runs in the session `session` says; it
// starts with no signal blocked and with SIGPIPE, SIGHUP, SIGINT, SIGTERM,
// SIGALRM and SIGCHLD at their defaults, whatever this process chose for
// itself (Qt ignores SIGPIPE for its sockets); it gets the descriptors of
// `fds` and none of the others, which are closed on exec. Returns the errno
// (0 on success; glibc reports an exec that failed here too) and, on
// success, the child's pid in `pid`.
int spawn(const QByteArray &program, const std::vector<QByteArray> &args, char *const *env,
          const StandardFds &fds = {}, pid_t *pid = nullptr, Session session = Session::Own);

// An environment for spawn(): the entries, "NAME=value", kept alive by the
// object, and the null-terminated vector of pointers into them.
class Environment
{
public:
    explicit Environment(std::vector<QByteArray> entries);
    Environment(const Environment &) = delete;
    Environment &operator=(const Environment &) = delete;
    char *const *get() const { return m_pointers.data(); }

private:
    std::vector<QByteArray> m_entries;
    std::vector<char *> m_pointers;
};

// Whether `entry` ("NAME=value") is one of the variable `name`.
bool isEntryOf(const char *entry, const char *name);

// A regular file that this process may execute.
bool isExecutableFile(const QByteArray &path);

// The program `name` as the command path finds it: the first executable
// regular file of that name in a folder of PATH (the system's default path
// where PATH is unset), or empty where there is none. Empty and relative
// entries are skipped: they name the current folder, which by a game's
// start is the game's, and nothing there should pass for a system program.
QByteArray findInPath(const QByteArray &name);

// The members of session `sid` that still run (zombies left out), from /proc.
std::vector<pid_t> sessionMembers(pid_t sid);

// Ends session `leader` (a child of ours that made the session with spawn()):
// the leader's process group first, the leader then reaped, and then
// everything still in its session, also what made a process group of its
// own. A process that left the session (as Wine's server does) is never
// touched.
void endSession(pid_t leader);

// The exit status of child `pid` when it has ended (it is then reaped, and
// the pid is no longer ours); nothing while it runs. Never waits.
std::optional<int> reapIfEnded(pid_t pid);

// A descriptor that becomes readable when child `pid` ends (pidfd_open,
// Linux 5.3 and later); none where the system has no such call.
Fd processEndFd(pid_t pid);

} // namespace keelstart
