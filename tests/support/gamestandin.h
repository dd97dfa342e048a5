#pragma once

// A stand-in for the game, and for Wine: a shell script that records how it
// was started, for the tests that start it as a real child process. The
// Windows stand-in for the game (wingame.c, run under real Wine) records too.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTest>

#include <optional>

namespace keelstart::test {

// Writes the number of its arguments, each argument in <>, its working
// directory, its pid, its session and its ignored signals (hex, as
// /proc/PID/status shows them) to $KEELSTART_RECORD, then ends. The record
// appears whole through a rename.
inline const QByteArray RecorderScript = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
out="$KEELSTART_RECORD"
{
  printf '%s\n' "$#"
  for a in "$@"; do printf '<%s>\n' "$a"; done
  printf '%s\n' "$(pwd -P)"
  printf '%s\n' "$$"
  sed 's/.*) //' "/proc/$$/stat" | cut -d' ' -f4
  sed -n 's/^SigIgn:\t//p' "/proc/$$/status"
} > "$out.part" && mv "$out.part" "$out"
)sh";

// The head of a Windows program: Wine, not the system, runs it.
inline const QByteArray MzProgram("MZ\x90\0\3\0\0\0\4\0", 10);

inline const QFile::Permissions PlainFile =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
inline const QFile::Permissions ExecutableFile =
    PlainFile | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;

// Writes `content` to `path` (making its folder) with exactly `permissions`.
inline bool writeFile(const QString &path, const QByteArray &content, QFile::Permissions permissions)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    return file.setPermissions(permissions);
}

struct Record
{
    QStringList args;
    QString cwd;
    qint64 pid = 0;
    qint64 sid = -1;
    quint64 ignoredSignals = 0;
};

// The record at `path`, or none while it is missing or incomplete.
inline std::optional<Record> readRecord(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    bool ok = false;
    const int count = lines.value(0).toInt(&ok);
    if (!ok || lines.size() < count + 5)
        return std::nullopt;
    Record record;
    for (int i = 1; i <= count; ++i) {
        const QString line = lines.at(i);
        if (!line.startsWith(u'<') || !line.endsWith(u'>'))
            return std::nullopt;
        record.args.append(line.mid(1, line.size() - 2));
    }
    record.cwd = lines.at(count + 1);
    record.pid = lines.at(count + 2).toLongLong();
    record.sid = lines.at(count + 3).toLongLong();
    record.ignoredSignals = lines.at(count + 4).toULongLong(&ok, 16);
    if (!ok)
        return std::nullopt;
    return record;
}

// Waits up to `ms` for the record to appear, spinning the event loop.
inline std::optional<Record> waitForRecord(const QString &path, int ms = 10000)
{
    QDeadlineTimer deadline(ms);
    while (!QFile::exists(path)) {
        if (deadline.hasExpired())
            return std::nullopt;
        QTest::qWait(20);
    }
    return readRecord(path);
}

// A Wine prefix at `prefix`: dosdevices/c: -> ../drive_c, with the game's
// folder at C:\Games\ANNO 1503.
inline bool makeWinePrefix(const QString &prefix)
{
    return QDir().mkpath(prefix + QStringLiteral("/drive_c/Games/ANNO 1503"))
           && QDir().mkpath(prefix + QStringLiteral("/dosdevices"))
           && QFile::link(QStringLiteral("../drive_c"), prefix + QStringLiteral("/dosdevices/c:"));
}

// A Unix path as Wine's Z: drive shows it.
inline QString onDriveZ(const QString &path)
{
    return QStringLiteral("Z:") + QString(path).replace(u'/', u'\\');
}

// What the Windows stand-in for the game (wingame.c) records, to the Windows
// path in $KEELSTART_WINRECORD.
struct WinRecord
{
    QString commandLine;
    QString currentFolder;
    QString ownShortPath;
    QString prefix;
    QString handOver; // "clean": the launcher's variables did not reach the game
};

// Waits up to `ms` for the Windows stand-in's record at the Unix `path`.
inline std::optional<WinRecord> waitForWinRecord(const QString &path, int ms = 60000)
{
    QDeadlineTimer deadline(ms);
    while (!QFile::exists(path)) {
        if (deadline.hasExpired())
            return std::nullopt;
        QTest::qWait(50);
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    if (lines.size() < 6)
        return std::nullopt;
    return WinRecord{lines.at(0), lines.at(1), lines.at(2), lines.at(3), lines.at(4)};
}

// The processes of session `sid` that still run (zombies left out), from
// /proc.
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

// Whether process `pid` runs (a zombie does not).
inline bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) != "Z";
}

inline QString canonical(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

} // namespace keelstart::test
