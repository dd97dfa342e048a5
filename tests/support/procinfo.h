#pragma once

// What the tests read about processes from /proc: a figure of a process's
// status, whether a process runs, the children of the test and the members of
// a session. Qt only, so that every test may include it.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

namespace keelstart::test {

// A figure of process `pid`'s /proc status that the kernel gives in kB
// (`field` "VmRSS", "VmHWM"), in bytes; -1 when the process is gone or has no
// such figure.
inline qint64 statusBytes(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray tag = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(tag))
            return line.mid(tag.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// Whether process `pid` runs: a zombie, which only waits for its parent to
// reap it, does not. Its state follows the command name in /proc/PID/stat,
// which may hold spaces and parentheses itself.
inline bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype paren = line.lastIndexOf(')');
    return paren > 0 && paren + 2 < line.size() && line.at(paren + 2) != 'Z';
}

// The children of this process that are still there (zombies included), as
// pids, from every thread's list.
inline QStringList childProcesses()
{
    QStringList result;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile f(QStringLiteral("/proc/self/task/%1/children").arg(task));
        if (f.open(QIODevice::ReadOnly))
            result += QString::fromLatin1(f.readAll()).split(u' ', Qt::SkipEmptyParts);
    }
    return result;
}

// The processes of session `sid` that still run (zombies left out).
inline QList<qint64> sessionMembers(qint64 sid)
{
    QList<qint64> members;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 3 && fields.at(0) != "Z" && fields.at(3).toLongLong() == sid)
            members.append(entry.toLongLong());
    }
    return members;
}

} // namespace keelstart::test
