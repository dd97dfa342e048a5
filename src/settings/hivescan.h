#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>

// Reading a few keys out of a hive file of any size: the file is read a piece
// at a time, its lines split and its key lines read by the format's own codec
// (hive.h), and only the lines of the keys asked for are kept, so that a large
// machine hive costs neither the memory nor the parse of the whole.
namespace keelstart::hivescan {

struct Scanned
{
    enum Status {
        Ok,       // `kept` holds the lines
        Absent,   // an empty file
        TooLarge, // the kept lines, or one line, are more than the limit
        System,   // read() failed; `error` is errno
    };
    Status status = Absent;
    int error = 0;
    // The file's first line and what follows up to its first key line, and
    // the sections of the keys: whole for a key asked for, the key line alone
    // for the first section found below each key (enough to show that the
    // key exists), in the file's order, with their line ends.
    QByteArray kept;
    QList<int> lines; // each kept line's 1-based number in the file
};

// A key to scan for, as the scan compares it: the path folded
// (hive::foldPath()), in UTF-8.
QByteArray target(const QStringList &key);

// Reads the file on `fd` from where it stands to its end and keeps the head
// and the sections of `targets` (target()). Lines that are not kept are not
// looked at beyond their first character that is no blank, nor checked; a
// section of the same key (in any letter case or spelling) seen twice is kept
// twice, for the parser to merge as Wine's loader does. More than `limit`
// bytes kept, or one line longer than that, give TooLarge.
Scanned scan(int fd, const QList<QByteArray> &targets, qint64 limit);

} // namespace keelstart::hivescan
