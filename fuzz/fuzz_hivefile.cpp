// The hive file layer on any file of up to the largest size it reads: the
// file is read whole and scanned for the game's key, a value is written into
// it and read back. A file that reads must scan to the same values of the
// keys scanned for; a write that succeeds must be found again.
//
// So that small inputs reach large files, and a cost that grows faster than
// the file shows within the per-input time-out, an input is a count and a
// body: the first two bytes give a count n (times 256 when the third byte is
// odd), and a body of the form A DEL U DEL B (DEL = 0x7f) becomes A, U
// repeated n times, B; the file is cut after MaxHiveSize + 1 bytes. The
// work on a file must stay within a budget linear in its size (budget.h).
#include "budget.h"
#include "settings/hive.h"
#include "settings/hivefile.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace keelstart;
using hivefile::Loaded;

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

QByteArray expand(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
    qint64 count = data[0] | (data[1] << 8);
    if (data[2] & 1)
        count *= 256;
    const QByteArray body(reinterpret_cast<const char *>(data + 3), qsizetype(size - 3));
    const qsizetype first = body.indexOf('\x7f');
    const qsizetype second = first < 0 ? -1 : body.indexOf('\x7f', first + 1);
    if (second < 0)
        return body;
    const QByteArray unit = body.mid(first + 1, second - first - 1);
    const qint64 limit = hivefile::MaxHiveSize + 1;
    QByteArray out = body.left(first);
    if (!unit.isEmpty()) {
        count = std::min<qint64>(count, (limit - out.size()) / unit.size() + 1);
        out.reserve(qsizetype(std::min<qint64>(limit, out.size() + count * unit.size())));
        for (qint64 i = 0; i < count && out.size() < limit; ++i)
            out += unit;
    }
    out += body.mid(second + 1);
    return out.left(qsizetype(limit));
}

// A folder in memory where there is one: the writes flush every file.
const QString &folder()
{
    static QTemporaryDir dir(QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm/fuzz_hivefile-XXXXXX")
                                                        : QDir::tempPath() + "/fuzz_hivefile-XXXXXX");
    static const QString path = dir.isValid() ? dir.path() : (fail("no temporary folder"), QString());
    return path;
}

bool sameValues(const QList<hive::Value> &a, const QList<hive::Value> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (hive::foldName(a[i].name) != hive::foldName(b[i].name) || a[i].type != b[i].type || a[i].data != b[i].data)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Broken files are the common case here; their warnings are not news.
    qputenv("QT_LOGGING_RULES", "*.warning=false");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString path = folder() + "/user.reg";
    const QByteArray bytes = expand(data, size);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            fail("cannot write the file");
    }
    const fuzz::Budget budget(std::size_t(bytes.size()));

    const Loaded whole = hivefile::load(path);
    const QList<QStringList> keys{{"Software", "Max-Design", "ANNO1503"},
                                  {"Software", "Wow6432Node", "Max-Design", "ANNO1503"}};
    const Loaded scanned = hivefile::loadKeys(path, keys);
    if (whole.status == Loaded::Ok) {
        if (scanned.status == Loaded::Broken)
            fail("a file that reads whole does not scan");
        for (const QStringList &key : keys) {
            if (whole.hive.hasKey(key) != scanned.hive.hasKey(key)
                || !sameValues(whole.hive.values(key), scanned.hive.values(key)))
                fail("the scan and the whole file differ on a key scanned for");
        }
    }

    const QStringList settings{"Software", "Wendmoor", "Keelstart"};
    const hive::Value value = hive::stringValue(QStringLiteral("LastInstallation"), QStringLiteral("Fuzz"));
    const auto outcome = hivefile::update(
        path, [] { return hive::Hive::fresh(QStringLiteral("REGISTRY\\User\\S-1-5-21-0-0-0-1000"), "win64"); },
        [&](hive::Hive &h) {
            const QDateTime now = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
            if (!h.hasKey(settings))
                h.createKey(settings, now);
            h.setValue(settings, value, now);
            return hivefile::Change::Write;
        });
    if (outcome == hivefile::Outcome::Written) {
        if (whole.status == Loaded::Broken)
            fail("a broken file was written over");
        const Loaded after = hivefile::load(path);
        const std::optional<hive::Value> found =
            after.status == Loaded::Ok ? after.hive.value(settings, value.name) : std::nullopt;
        if (!found || found->data != value.data)
            fail("a written value is not read back");
    } else if (whole.status == Loaded::Ok && QFile(path).size() < hivefile::MaxHiveSize - 4096) {
        fail("a write into a readable file well below the largest size failed");
    }
    budget.check();
    QFile::remove(path);
    return 0;
}
