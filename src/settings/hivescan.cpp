#include "hivescan.h"

#include "hive.h"
#include "platform/process/fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace keelstart::hivescan {

QByteArray target(const QStringList &key)
{
    return hive::foldPath(key).toUtf8();
}

Scanned scan(int fd, const QList<QByteArray> &targets, qint64 limit)
{
    enum Keep { Skip, Whole, HeaderOnly };
    Scanned out;
    QList<bool> below(targets.size(), false); // a section below that key was kept
    bool head = true;
    Keep keep = Skip;
    int lineNo = 0;
    // One complete line of `buf`.
    const auto take = [&](const QByteArray &buf, const hive::Line &l) {
        ++lineNo;
        const QByteArray line = QByteArray::fromRawData(buf.constData() + l.at, l.contentEnd - l.at);
        const qsizetype p = hive::skipSpace(line, 0);
        if (lineNo > 1 && p < line.size() && line[p] == '[') {
            head = false;
            keep = Skip;
            for (qsizetype t = 0; t < targets.size(); ++t) {
                const hive::KeyMatch match = hive::matchKeyLine(line, p, targets[t]);
                if (match == hive::KeyMatch::Equal) {
                    keep = Whole;
                    break;
                }
                if (match == hive::KeyMatch::Below && !below[t]) {
                    below[t] = true;
                    keep = HeaderOnly;
                }
            }
            if (keep == HeaderOnly) {
                keep = Skip;
            } else if (keep == Skip) {
                return;
            }
        } else if (!head && keep != Whole) {
            return;
        }
        out.kept.append(buf.constData() + l.at, l.end - l.at);
        out.lines << lineNo;
    };

    // The bytes read and not yet taken: the start of a line that goes on
    // beyond them. A read asks for at least as many bytes again, so that a
    // long line is searched for its end a few times, not once for each piece.
    constexpr qsizetype kPiece = 65536;
    QByteArray buf;
    for (;;) {
        const qsizetype have = buf.size();
        const qsizetype want = std::max(kPiece, have);
        buf.resize(have + want);
        const ssize_t n = readRetrying(fd, buf.data() + have, size_t(want));
        if (n < 0) {
            out.status = Scanned::System;
            out.error = errno;
            return out;
        }
        buf.resize(have + n);
        if (n == 0)
            break;
        qsizetype at = 0;
        for (;;) {
            const hive::Line l = hive::lineAt(buf, at);
            if (l.end == at || buf.at(l.end - 1) != '\n')
                break; // goes on in the next piece
            take(buf, l);
            at = l.end;
        }
        if (at > 0) {
            const qsizetype rest = buf.size() - at;
            std::memmove(buf.data(), buf.constData() + at, size_t(rest));
            buf.resize(rest);
        }
        // A line longer than any hive may be is no hive.
        if (out.kept.size() > limit || buf.size() > limit) {
            out.status = Scanned::TooLarge;
            return out;
        }
    }
    if (!buf.isEmpty())
        take(buf, hive::lineAt(buf, 0)); // the last line, without a line end
    out.status = out.kept.isEmpty() ? Scanned::Absent : Scanned::Ok;
    return out;
}

} // namespace keelstart::hivescan
