// The hive reader on any bytes: it must not crash, and a file that parses
// must be written back byte for byte (nothing of it may be lost), and what is
// written must parse again to the same values. Its lookup index is built and
// asked for every key the file names and every value of those keys, and an
// edit through the index's keys must be found again after a round trip.
#include "budget.h"
#include "settings/hive.h"

#include <QByteArray>
#include <QDateTime>
#include <QStringList>

#include <cstdint>
#include <cstdlib>
#include <cstdio>

using keelstart::hive::Hive;
using keelstart::hive::ParseError;
using keelstart::hive::Value;

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool same(const Value &a, const Value &b)
{
    return a.type == b.type && a.data == b.data;
}

// The keys the file's section lines name, as Wine's loader reads them.
QList<QStringList> keyLines(const QByteArray &bytes)
{
    QList<QStringList> keys;
    qsizetype start = bytes.indexOf('\n');
    while (start >= 0 && start < bytes.size()) {
        ++start;
        qsizetype end = bytes.indexOf('\n', start);
        if (end < 0)
            end = bytes.size();
        const QByteArray line = bytes.mid(start, end - start);
        qsizetype p = 0;
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t' || line[p] == '\v' || line[p] == '\f'
                                   || line[p] == '\r'))
            ++p;
        QString name;
        if (p < line.size() && line[p] == '[' && keelstart::hive::unescape(line, p + 1, ']', &name) >= 0)
            keys << name.split(u'\\', Qt::SkipEmptyParts);
        start = end;
    }
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const keelstart::fuzz::Budget budget(size);
    ParseError error;
    std::optional<Hive> hive = Hive::parse(bytes, &error);
    if (!hive) {
        if (error.line < 1 || error.reason.isEmpty())
            fail("rejected without a line and a reason");
        return 0;
    }
    const QByteArray written = hive->toBytes();
    if (written != bytes) {
        std::fprintf(stderr, "round trip changed the file: %lld bytes in, %lld out\n",
                     qlonglong(bytes.size()), qlonglong(written.size()));
        std::abort();
    }

    hive->buildIndex();
    const QList<QStringList> keys = keyLines(bytes);
    budget.check();
    for (const QStringList &key : keys) {
        if (!hive->hasKey(key) || !hive->hasKey(key.mid(0, key.size() - 1)))
            fail("a key named by a section, or the key above it, is not found");
        for (const Value &v : hive->values(key)) {
            const std::optional<Value> found = hive->value(key, v.name);
            if (!found || !same(*found, v))
                fail("a value listed for a key is not found by its name");
        }
    }
    if (keys.isEmpty())
        return 0;

    // An edit of the last key and a new key below it survive a round trip.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    const QStringList key = keys.last();
    const Value v = keelstart::hive::dwordValue(QStringLiteral("Fuzz"), 0x1503);
    hive->setValue(key, v, now);
    const QStringList below = key + QStringList{QStringLiteral("Below")};
    if (!hive->hasKey(below))
        hive->createKey(below, now);
    const std::optional<Hive> again = Hive::parse(hive->toBytes(), &error);
    if (!again)
        fail("an edited hive does not parse");
    const std::optional<Value> found = again->value(key, QStringLiteral("fuzz"));
    if (!found || !same(*found, v) || !again->hasKey(below))
        fail("an edit is lost in the round trip");
    // Taking the written bytes as its own (as after a write) changes nothing.
    const QByteArray edited = hive->toBytes();
    hive->adopt(QByteArray(edited.constData(), edited.size()));
    const std::optional<Value> adopted = hive->value(key, QStringLiteral("fuzz"));
    if (hive->toBytes() != edited || !adopted || !same(*adopted, v))
        fail("the adopted bytes give another hive");
    budget.check();
    return 0;
}
