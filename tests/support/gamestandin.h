#pragma once

// A stand-in for the game, and for Wine: a shell script that records how it
// was started, for the tests that start it as a real child process. The
// Windows stand-in for the game (wingame.c, run under real Wine) records too.

#include "platform/wine/starthelpers.h"

#include "procinfo.h"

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

// The headers of a Windows program whose PE header names `machine` (0x14c
// i386, 0x8664 AMD64), as far as the launcher reads them: the DOS header,
// the PE signature, the file header, an optional header of the machine's
// kind and one section header. Wine, not the system, runs it.
inline QByteArray peProgram(quint16 machine)
{
    const bool wide = machine == 0x8664;
    const quint16 optionalSize = wide ? 0xf0 : 0xe0;
    const auto put16 = [](QByteArray &out, quint16 value) {
        out += char(value & 0xff);
        out += char(value >> 8);
    };
    QByteArray head(64, '\0');
    head[0] = 'M';
    head[1] = 'Z';
    head[0x3c] = 0x40; // the PE header follows at once
    head += QByteArray("PE\0\0", 4);
    put16(head, machine);
    put16(head, 1); // one section
    head += QByteArray(12, '\0');
    put16(head, optionalSize);
    put16(head, wide ? 0x0022 : 0x0102); // an executable image, large-address or 32-bit
    QByteArray optional(optionalSize, '\0');
    optional[0] = 0x0b;
    optional[1] = wide ? 0x02 : 0x01; // PE32+ or PE32
    head += optional;
    head += QByteArray(40, '\0'); // the section header
    return head;
}

// The head of a 32-bit Windows program, as the game's is.
inline const QByteArray MzProgram = peProgram(0x14c);

// The start helpers the launcher uses for 32-bit and 64-bit programs; tests
// point both elsewhere and put them back.
struct StartHelpers
{
    QString helper32;
    QString helper64;

    static StartHelpers current()
    {
        return {keelstart::startHelper(keelstart::WindowsMachine::I386),
                keelstart::startHelper(keelstart::WindowsMachine::Amd64)};
    }
    // Both the same file, as a stand-in Wine does not care which it gets.
    static StartHelpers both(const QString &path) { return {path, path}; }
    void apply() const
    {
        keelstart::setStartHelper(keelstart::WindowsMachine::I386, helper32);
        keelstart::setStartHelper(keelstart::WindowsMachine::Amd64, helper64);
    }
};

inline const QFile::Permissions PlainFile =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
inline const QFile::Permissions ExecutableFile =
    PlainFile | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;

// The whole of the file at `path`; empty where it cannot be read.
inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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
    QString multiplayer; // "MULTIPLAYER=1", or "MULTIPLAYER absent"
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
    if (lines.size() < 7)
        return std::nullopt;
    return WinRecord{lines.at(0), lines.at(1), lines.at(2), lines.at(3), lines.at(4), lines.at(5)};
}

inline QString canonical(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

} // namespace keelstart::test
