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
// - NamespaceReaper: a shell of its own reads the names of the namespaces the
//   test makes on a pipe; when the pipe closes, however the test ended, it
//   deletes those that are left.

#include <QProcess>
#include <QString>

#include <signal.h>
#include <sys/prctl.h>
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
    // Closing the pipe lets the shell delete what is left, and end; it is
    // not waited for, so that it may outlive this process.
    ~NamespaceReaper()
    {
        if (m_shell.state() != QProcess::NotRunning) {
            m_shell.closeWriteChannel();
            m_shell.waitForFinished(10000);
        }
    }

    // The namespace `name` is deleted when the test ends, at the latest.
    void add(const QString &name)
    {
        if (m_shell.state() == QProcess::NotRunning) {
            m_shell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            m_shell.setStandardOutputFile(QProcess::nullDevice());
            // Its own session: a signal to the test's process group leaves it be.
            m_shell.setChildProcessModifier([] { ::setsid(); });
            m_shell.start(QStringLiteral("sh"),
                          {QStringLiteral("-c"),
                           QStringLiteral("set --; while read -r ns; do set -- \"$@\" \"$ns\"; done; "
                                          "for ns; do [ -e \"/run/netns/$ns\" ] && ip netns del \"$ns\"; done; "
                                          "exit 0")});
            m_shell.waitForStarted(10000);
        }
        m_shell.write(name.toLocal8Bit() + '\n');
        m_shell.waitForBytesWritten(10000);
    }

private:
    QProcess m_shell;
};

} // namespace keelstart::test
