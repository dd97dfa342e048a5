// The parsed hive files kept by the identity of their file, on real files:
// a change of the file that keeps its size (and even its modification time)
// is seen, right after a read and once the identity is trusted; when an
// identity is trusted; and which entries are kept.
#include "settings/hivecache.h"
#include "settings/hivefile.h"

#include <QtTest>

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace keelstart;

namespace {

const QStringList kKey{"Software", "Wendmoor", "Keelstart"};

QByteArray hiveWith(int value)
{
    return "WINE REGISTRY Version 2\n"
           ";; All keys relative to REGISTRY\\\\User\\\\S-1-5-21-0-0-0-1000\n"
           "\n"
           "#arch=win64\n"
           "\n"
           "[Software\\\\Wendmoor\\\\Keelstart] 1\n"
           "\"IpTimeout\"=dword:0000000"
           + QByteArray::number(value) + "\n";
}

// The value as load() gives it; -1 when the file does not load.
int loadedValue(const QString &path)
{
    const hivefile::Loaded loaded = hivefile::load(path);
    if (loaded.status != hivefile::Loaded::Ok)
        return -1;
    const std::optional<hive::Value> v = loaded.hive.value(kKey, "IpTimeout");
    return v && v->data.size() == 4 ? int(quint8(v->data[0])) : -1;
}

bool trusted(const QString &path)
{
    const std::lock_guard<std::mutex> guard(hivecache::mutex());
    const hivecache::Entry *e = hivecache::find(path, QByteArray());
    return e && e->trusted;
}

struct stat statOf(const QString &path)
{
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        qFatal("cannot stat %s", qPrintable(path));
    return st;
}

} // namespace

class TestHiveCache : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void sizeEqualChangeIsSeen_data();
    void sizeEqualChangeIsSeen();
    void trustedOnlyAfterTheGranule();
    void keepsTheLatestFew();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestHiveCache::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestHiveCache::sizeEqualChangeIsSeen_data()
{
    QTest::addColumn<bool>("waitForTrust"); // read again until the identity alone is trusted
    QTest::addColumn<bool>("setMtimeBack"); // after the change, the modification time it had before
    QTest::newRow("right after the read") << false << false;
    QTest::newRow("right after the read, modification time set back") << false << true;
    QTest::newRow("once trusted") << true << false;
    QTest::newRow("once trusted, modification time set back: the change time tells") << true << true;
}

// The file is changed in place (same inode, same size): only its times, or
// within one tick of the file clock only its bytes, tell the change.
void TestHiveCache::sizeEqualChangeIsSeen()
{
    QFETCH(bool, waitForTrust);
    QFETCH(bool, setMtimeBack);
    const QString path = m_dir->filePath("user.reg");
    // Written and read within one tick of the file clock, most times at once.
    for (int attempt = 0; attempt < 20; ++attempt) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write(hiveWith(1)) > 0);
        f.close();
        QCOMPARE(loadedValue(path), 1);
        if (!trusted(path))
            break;
    }
    if (waitForTrust)
        QTRY_VERIFY_WITH_TIMEOUT(loadedValue(path) == 1 && trusted(path), 5000);
    else
        QVERIFY(!trusted(path)); // read within the granule of its change
    const struct stat before = statOf(path);
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite)); // in place, not truncated
        QCOMPARE(f.write(hiveWith(2)), qint64(hiveWith(1).size()));
    }
    if (setMtimeBack) {
        const timespec times[2] = {before.st_atim, before.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    }
    const struct stat after = statOf(path);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_size, before.st_size);
    if (setMtimeBack)
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (waitForTrust) // a later tick: the identity differs
        QVERIFY(!(hivecache::Identity::of(after) == hivecache::Identity::of(before)));
    QCOMPARE(loadedValue(path), 2);
    QCOMPARE(loadedValue(path), 2);
}

// An identity proves the content once the granule of the change lies before
// the read began, and not before.
void TestHiveCache::trustedOnlyAfterTheGranule()
{
    const QString path = m_dir->filePath("user.reg");
    const timespec beforeWrite = hivecache::fileClock();
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write(hiveWith(1)) > 0);
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat st{};
    QCOMPARE(::fstat(fd, &st), 0);
    QVERIFY(!hivecache::provesContent(fd, st, beforeWrite));
    QVERIFY(!hivecache::provesContent(fd, st, st.st_ctim)); // within the granule
    timespec later = st.st_ctim;
    later.tv_sec += 2; // past any granule (2 s at most)
    QVERIFY(hivecache::provesContent(fd, st, later));
}

// A few entries, the oldest going first; the same path and keys replace
// their entry, another set of keys of the same path is an entry of its own.
void TestHiveCache::keepsTheLatestFew()
{
    const std::lock_guard<std::mutex> guard(hivecache::mutex());
    const auto entry = [](const QString &path, const QByteArray &keys, const QByteArray &bytes) {
        hivecache::Entry e;
        e.path = path;
        e.keys = keys;
        e.bytes = bytes;
        return e;
    };
    const QString base = m_dir->path() + "/entry-";
    for (int i = 0; i <= hivecache::MaxEntries; ++i)
        hivecache::remember(entry(base + QString::number(i), QByteArray(), "first"));
    QVERIFY(!hivecache::find(base + "0", QByteArray()));
    for (int i = 1; i <= hivecache::MaxEntries; ++i)
        QVERIFY(hivecache::find(base + QString::number(i), QByteArray()));

    hivecache::remember(entry(base + "1", QByteArray(), "second"));
    QCOMPARE(hivecache::find(base + "1", QByteArray())->bytes, QByteArray("second"));
    QVERIFY(hivecache::find(base + "2", QByteArray())); // nothing went

    hivecache::remember(entry(base + "2", "software\\x\n", "scan"));
    QCOMPARE(hivecache::find(base + "2", "software\\x\n")->bytes, QByteArray("scan"));
    QCOMPARE(hivecache::find(base + "2", QByteArray())->bytes, QByteArray("first"));
    QVERIFY(!hivecache::find(base + "1", QByteArray())); // replaced in its place: still the oldest
}

QTEST_GUILESS_MAIN(TestHiveCache)
#include "tst_hivecache.moc"
