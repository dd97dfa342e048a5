#include "spawn.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace keelstart {

int spawn(const QByteArray &program, const std::vector<QByteArray> &args, char *const *env,
          const StandardFds &fds, pid_t *pidOut, Session session)
{
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const QByteArray &arg : args)
        argv.push_back(const_cast<char *>(arg.constData()));
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    int error = ::posix_spawnattr_init(&attr);
    if (error != 0)
        return error;
    posix_spawn_file_actions_t actions;
    error = ::posix_spawn_file_actions_init(&actions);
    if (error != 0) {
        ::posix_spawnattr_destroy(&attr);
        return error;
    }

    // A child of its own session is on its own: neither the end of the
    // launcher nor the closing of the terminal it came from reaches it. The
    // signals the launcher may have chosen to ignore or block are its own
    // choice and are not passed on.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGALRM, SIGCHLD})
        sigaddset(&defaults, signal);
    sigset_t mask;
    sigemptyset(&mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (session == Session::Own)
        flags |= POSIX_SPAWN_SETSID;
    error = ::posix_spawnattr_setflags(&attr, flags);
    if (error == 0)
        error = ::posix_spawnattr_setsigdefault(&attr, &defaults);
    if (error == 0)
        error = ::posix_spawnattr_setsigmask(&attr, &mask);
    // A descriptor that is its own target would keep its close-on-exec
    // flag where dup2() leaves it alone: such a one is moved first.
    Fd moved;
    int answer = fds.answer;
    if (answer == 3) {
        moved.reset(::fcntl(answer, F_DUPFD_CLOEXEC, 4));
        answer = moved.get();
        if (!moved.ok())
            error = errno;
    }
    const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, 3};
    const int sources[] = {fds.in, fds.out, fds.err, answer};
    for (int i = 0; i < 4 && error == 0; ++i) {
        if (sources[i] >= 0)
            error = ::posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
    }

    // glibc creates the child with CLONE_VFORK and returns the exec's error
    // here, so a program that cannot be run is reported by this call.
    pid_t pid = -1;
    if (error == 0)
        error = ::posix_spawn(&pid, program.constData(), &actions, &attr, argv.data(), env);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (error == 0 && pidOut)
        *pidOut = pid;
    return error;
}

Environment::Environment(std::vector<QByteArray> entries) : m_entries(std::move(entries))
{
    m_pointers.reserve(m_entries.size() + 1);
    for (QByteArray &entry : m_entries)
        m_pointers.push_back(entry.data());
    m_pointers.push_back(nullptr);
}

bool isEntryOf(const char *entry, const char *name)
{
    const size_t n = std::strlen(name);
    return std::strncmp(entry, name, n) == 0 && entry[n] == '=';
}

bool isExecutableFile(const QByteArray &path)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode)
        && ::access(path.constData(), X_OK) == 0;
}

QByteArray findInPath(const QByteArray &name)
{
    QByteArray path = qgetenv("PATH");
    if (!qEnvironmentVariableIsSet("PATH")) {
        char buffer[256] = {};
        if (::confstr(_CS_PATH, buffer, sizeof buffer) > 0)
            path = buffer;
    }
    for (const QByteArray &dir : path.split(':')) {
        if (!dir.startsWith('/'))
            continue;
        const QByteArray candidate = dir + '/' + name;
        if (isExecutableFile(candidate))
            return candidate;
    }
    return {};
}

std::vector<pid_t> sessionMembers(pid_t sid)
{
    std::vector<pid_t> members;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool ok = false;
        const pid_t pid = it.fileName().toInt(&ok);
        if (!ok)
            continue;
        QFile stat(it.filePath() + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid pgrp session ...": the name may hold anything,
        // so the fields are counted from its closing parenthesis.
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() > 3 && fields.at(0) != "Z" && fields.at(3).toInt() == sid)
            members.push_back(pid);
    }
    return members;
}

void endSession(pid_t leader)
{
    ::kill(-leader, SIGKILL); // its process group: the leader and what it forked
    while (::waitpid(leader, nullptr, 0) < 0 && errno == EINTR) {
    }
    // A member that made a process group of its own, or was being forked just
    // now, is found by its session; a few rounds settle a forking child.
    for (int round = 0; round < 50; ++round) {
        const std::vector<pid_t> members = sessionMembers(leader);
        if (members.empty())
            return;
        for (const pid_t pid : members)
            ::kill(pid, SIGKILL);
        ::poll(nullptr, 0, 10);
    }
}

std::optional<int> reapIfEnded(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid)
        return std::nullopt;
    return status;
}

Fd processEndFd(pid_t pid)
{
    return Fd(int(::syscall(SYS_pidfd_open, pid, 0)));
}

} // namespace keelstart
