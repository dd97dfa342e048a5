#pragma once

// What a test starts (an X server, a bus, a daemon, the launcher, a network
// namespace) ends with the test on every path: the destructors end it on the
// ordinary ones, a failed assertion included; what follows here ends it too
// when the test's process ends without them (a crash, abort(), _exit(), a
// kill by CTest's time-out).
//
// - endsWithTest(): the child gets SIGTERM from the kernel as the thread that
//   started it ends (PR_SET_PDEATHSIG, kept across exec, so also for a program
//   run through "ip netns exec"). Start such children from the test's main
//   thread, which lives as long as the process.
// - NamespaceReaper: a shell in the background reads the names of the
//   namespaces the test makes on a pipe; when the pipe closes, however the
//   test ended, it deletes those that are left.

#include <QProcess>
#include <QString>
#include <QtGlobal>

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace keelstart::test {

inline void endsWithTest(QProcess &process)
{
    const pid_t parent = ::getpid();
    // Between fork and exec: only system calls.
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) // the test ended before the call
            ::_exit(1);
    });
}

class NamespaceReaper
{
public:
    NamespaceReaper() = default;
    NamespaceReaper(const NamespaceReaper &) = delete;
    NamespaceReaper &operator=(const NamespaceReaper &) = delete;
    // Closing the pipe lets the shell delete what is left, and end.
    ~NamespaceReaper()
    {
        if (m_pipe >= 0)
            ::close(m_pipe);
    }

    // The namespace `name` is deleted when the test ends, at the latest.
    void add(const QString &name)
    {
        if (m_pipe < 0)
            startShell();
        const QByteArray line = name.toLocal8Bit() + '\n';
        if (m_pipe >= 0 && ::write(m_pipe, line.constData(), size_t(line.size())) != line.size())
            qWarning("the namespace reaper did not take %s", line.constData());
    }

private:
    // The shell runs in the background of a shell that ends at once, so that
    // it is no child of the test (tests count their children), in a session
    // of its own (a signal to the test's group leaves it be), with its output
    // going nowhere (it holds no pipe of CTest's open). Only it reads the
    // pipe; the write end stays in this process alone.
    void startShell()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 3);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        const char *script = "( set --; while read -r ns; do set -- \"$@\" \"$ns\"; done; "
                             "for ns; do [ -e \"/run/netns/$ns\" ] && ip netns del \"$ns\"; done ) "
                             "<&3 >/dev/null 2>&1 3<&- &";
        char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(script), nullptr};
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, "sh", &actions, &attr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[0]);
        if (rc != 0) {
            ::close(fds[1]);
            return;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pipe = fds[1];
    }

    int m_pipe = -1; // the write end
};

} // namespace keelstart::test
