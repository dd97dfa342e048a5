// The scan of a hive file for a few keys, on real files: the lines it keeps
// are the file's own, under their numbers in the file, and parse to the same
// keys and values as the whole file does; its limit and its failures.
#include "settings/hive.h"
#include "settings/hivescan.h"

#include <QtTest>

#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace keelstart;

namespace {

const QByteArray kHeader = "WINE REGISTRY Version 2\n"
                           ";; All keys relative to \\\\Machine\n"
                           "\n"
                           "#arch=win64\n";

const QStringList kGame{"Software", "Max-Design", "ANNO1503"};
const QStringList kGame32{"Software", "Wow6432Node", "Max-Design", "ANNO1503"};

// When the bytes do not parse, the line and the reason go to the log and an empty hive comes back,
// so the comparisons after it can still run.
hive::Hive parsed(const QByteArray &bytes)
{
    hive::ParseError e;
    std::optional<hive::Hive> h = hive::Hive::parse(bytes, &e);
    if (!h)
        qWarning() << "parse failed at line" << e.line << e.reason;
    return h.value_or(hive::Hive());
}

// Puts name, type and the data in hex into one text, so that a single comparison covers the order
// of the values, their spelling and their exact bytes, and a failure prints both sides.
QString describe(const QList<hive::Value> &values)
{
    QStringList out;
    for (const hive::Value &v : values)
        out << QStringLiteral("%1=%2:%3").arg(v.name).arg(v.type).arg(QString::fromLatin1(v.data.toHex()));
    return out.join(u' ');
}

} // namespace

class TestHiveScan : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void keptLinesParseAsTheWholeFile_data();
    void keptLinesParseAsTheWholeFile();
    void limit_data();
    void limit();
    void readFailure();

private:
    hivescan::Scanned scanFile(const QByteArray &bytes, const QList<QStringList> &keys, qint64 limit = 16 << 20);

    std::unique_ptr<QTemporaryDir> m_dir;
};

// Qt Test calls this before each test function and each data row, so no system.reg is left over
// from the row before.
void TestHiveScan::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Writes the bytes to a real file, opens it again as a bare descriptor at offset 0 and scans it
// for one target per key. Trouble with the file itself ends the program through qFatal, so a
// result that comes back is the scan's own.
hivescan::Scanned TestHiveScan::scanFile(const QByteArray &bytes, const QList<QStringList> &keys, qint64 limit)
{
    const QString path = m_dir->filePath("system.reg");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    // The close writes out what QFile still buffers; without it the descriptor opened next could
    // see a shorter file.
    f.close();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        qFatal("cannot open %s", qPrintable(path));
    QList<QByteArray> targets;
    for (const QStringList &key : keys)
        targets << hivescan::target(key);
    hivescan::Scanned out = hivescan::scan(fd, targets, limit);
    ::close(fd);
    return out;
}

void TestHiveScan::keptLinesParseAsTheWholeFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QList<QStringList>>("keys");
    QTest::addColumn<QList<int>>("lines"); // the numbers of the lines kept

    const QByteArray other = "\n[Software\\\\Classes\\\\.txt] 1\n@=\"txtfile\"\n";
    const QByteArray game = "\n[Software\\\\Max-Design\\\\ANNO1503] 1\n\"GAMEPATH\"=\"C:\\\\Games\\\\A\"\n";
    const QByteArray game32 = "\n[Software\\\\Wow6432Node\\\\Max-Design\\\\ANNO1503] 1\n"
                              "#time=1dd8cc225e08bb8\n\"GAMEPATH\"=\"C:\\\\Games\\\\B\"\n";
    const QList<QStringList> both{kGame32, kGame};
    const QByteArray wrapped = "\"Data\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,\\\n"
                               "  15,16,17\n";

    // The head (lines 1 to 5: up to the first key line) is always kept; a
    // kept section takes the blank line that ends it.
    QTest::newRow("one key among others") << kHeader + other + game + other << QList<QStringList>{kGame}
                                          << QList<int>{1, 2, 3, 4, 5, 9, 10, 11};
    QTest::newRow("both views of the key")
        << kHeader + other + game32 + other + game << both << QList<int>{1, 2, 3, 4, 5, 9, 10, 11, 12, 16, 17};
    QTest::newRow("the key twice, merged by the parser")
        << kHeader + game + other + "\n[software\\\\MAX-DESIGN\\\\anno1503] 2\n\"GAMEPATH\"=\"later\"\n\"More\"=dword:1\n"
        << QList<QStringList>{kGame} << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14};
    QTest::newRow("a key only above sections: the first one's key line")
        << kHeader + game + game32 + "\n[Software\\\\Max-Design\\\\Other] 1\n\"x\"=\"y\"\n"
        << QList<QStringList>{{"Software", "Max-Design"}} << QList<int>{1, 2, 3, 4, 5, 6};
    QTest::newRow("a key of its own and above another")
        << kHeader + game32 + "\n[Software\\\\Wow6432Node] 1\n\"v\"=\"w\"\n" << QList<QStringList>{{"Software", "Wow6432Node"}}
        << QList<int>{1, 2, 3, 4, 5, 6, 10, 11};
    QTest::newRow("continued hex data, comments and options")
        << kHeader + other + game.chopped(1) + "\n; note\n#class=\"c\"\n" + wrapped + other
        << QList<QStringList>{kGame} << QList<int>{1, 2, 3, 4, 5, 9, 10, 11, 12, 13, 14, 15};
    // The escape takes four hex digits: \x0031 is the character 1, and with the 503 after it the
    // name reads ANNO1503.
    QTest::newRow("escapes, other letter case, empty elements")
        << kHeader + other + "\n[\\\\SOFTWARE\\\\\\\\max-design\\\\ANNO\\x0031503\\\\] 1\n\"GAMEPATH\"=\"E\"\n"
        << QList<QStringList>{kGame} << QList<int>{1, 2, 3, 4, 5, 9, 10};
    QTest::newRow("CRLF line ends") << QByteArray(kHeader + other + game + other).replace("\n", "\r\n")
                                    << QList<QStringList>{kGame} << QList<int>{1, 2, 3, 4, 5, 9, 10, 11};
    QTest::newRow("no line end at the end") << kHeader + other + game.chopped(1) << QList<QStringList>{kGame}
                                            << QList<int>{1, 2, 3, 4, 5, 9, 10};
    QTest::newRow("a key line after blanks") << kHeader + other + "\n \t\v\f[Software\\\\Max-Design\\\\ANNO1503] 1\n@=\"x\"\n"
                                             << QList<QStringList>{kGame} << QList<int>{1, 2, 3, 4, 5, 9, 10};
    QTest::newRow("no key asked for: the head") << kHeader + other + game << QList<QStringList>{}
                                                << QList<int>{1, 2, 3, 4, 5};
    QTest::newRow("the root: the first key line") << kHeader + other + game << QList<QStringList>{QStringList()}
                                                  << QList<int>{1, 2, 3, 4, 5, 6};
    QTest::newRow("the key not there") << kHeader + other + other << QList<QStringList>{kGame}
                                       << QList<int>{1, 2, 3, 4, 5};

    // Lines longer than one read, in a kept and in a skipped section, and a
    // line end that falls on the border of a read.
    const QByteArray longValue = "\"Long\"=\"" + QByteArray(300000, 'x') + "\"\n";
    const QByteArray skipped = "\n[Software\\\\Classes\\\\Big] 1\n\"Big\"=\"" + QByteArray(200000, 'y') + "\"\n";
    QTest::newRow("long lines") << kHeader + skipped + game + longValue + skipped << QList<QStringList>{kGame}
                                << QList<int>{1, 2, 3, 4, 5, 9, 10, 11, 12};
    QByteArray border = kHeader + "\n[Software\\\\Classes\\\\Pad] 1\n\"Pad\"=\"";
    // The padding leaves two bytes for the quote and the line end, so the text is 65536 bytes long
    // and its line end is byte 65535, counted from 0.
    border += QByteArray(65536 - border.size() - 2, 'p') + "\"\n"; // ends the first read
    QTest::newRow("a line end at the end of a read") << border + game << QList<QStringList>{kGame}
                                                     << QList<int>{1, 2, 3, 4, 5, 9, 10};
}

void TestHiveScan::keptLinesParseAsTheWholeFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QList<QStringList>, keys);
    QFETCH(QList<int>, lines);
    const hivescan::Scanned scanned = scanFile(bytes, keys);
    QCOMPARE(int(scanned.status), int(hivescan::Scanned::Ok));
    QCOMPARE(scanned.lines, lines);

    // Each kept line is the file's line of that number, with its line end.
    QList<QByteArray> fileLines;
    // The end of a line as lineAt() gives it includes the line end, so the next line starts
    // exactly there.
    for (qsizetype at = 0; at < bytes.size();) {
        const hive::Line l = hive::lineAt(bytes, at);
        fileLines << bytes.mid(l.at, l.end - l.at);
        at = l.end;
    }
    QByteArray expected;
    // Line numbers count from 1 and the list from 0. For a number past the end value() gives an
    // empty array, so a wrong row fails the comparison and not the program.
    for (int n : lines)
        expected += fileLines.value(n - 1);
    QCOMPARE(scanned.kept, expected);

    // The kept lines are a hive with the same keys and values as the whole.
    const hive::Hive whole = parsed(bytes);
    const hive::Hive part = parsed(scanned.kept);
    QCOMPARE(part.arch(), whole.arch());
    for (const QStringList &key : keys) {
        QCOMPARE(part.hasKey(key), whole.hasKey(key));
        QCOMPARE(describe(part.values(key)), describe(whole.values(key)));
    }
}

// The rows show what the limit counts. About 100 KB kept passes a limit of 150000 even in a file
// of half a megabyte, while a single skipped line of 300000 bytes exceeds a limit of 250000. The
// size of the file as a whole does not count.
void TestHiveScan::limit_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<int>("status");

    const QByteArray game = "\n[Software\\\\Max-Design\\\\ANNO1503] 1\n\"GAMEPATH\"=\"" + QByteArray(100000, 'g') + "\"\n";
    const QByteArray skipped = "\n[Software\\\\Classes\\\\Big] 1\n\"Big\"=\"" + QByteArray(300000, 'y') + "\"\n";
    const QByteArray small = "\n[Software\\\\Classes\\\\Small] 1\n\"s\"=\"t\"\n";
    QByteArray many = kHeader;
    while (many.size() < 400000)
        many += small;
    QTest::newRow("the kept part within the limit") << kHeader + small + game << qint64(150000)
                                                    << int(hivescan::Scanned::Ok);
    QTest::newRow("the kept part over the limit") << kHeader + game << qint64(50000)
                                                  << int(hivescan::Scanned::TooLarge);
    QTest::newRow("a skipped line over the limit") << kHeader + skipped + game << qint64(250000)
                                                   << int(hivescan::Scanned::TooLarge);
    QTest::newRow("a file far over the limit, little of it kept") << many + game << qint64(150000)
                                                                  << int(hivescan::Scanned::Ok);
    QTest::newRow("an empty file") << QByteArray() << qint64(100) << int(hivescan::Scanned::Absent);
}

void TestHiveScan::limit()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, limit);
    QFETCH(int, status);
    const hivescan::Scanned scanned = scanFile(bytes, {kGame}, limit);
    QCOMPARE(int(scanned.status), status);
    // The value holds 100000 characters and a closing NUL at two bytes each, 200002 bytes in all.
    if (status == hivescan::Scanned::Ok)
        QCOMPARE(parsed(scanned.kept).value(kGame, "GAMEPATH")->data.size(), (100000 + 1) * 2);
}

// A descriptor that cannot be read: errno is handed back.
void TestHiveScan::readFailure()
{
    // A folder can be opened for reading, but read() on it fails with EISDIR, which makes a read
    // error on demand.
    const int fd = ::open(QFile::encodeName(m_dir->path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    const hivescan::Scanned scanned = hivescan::scan(fd, {hivescan::target(kGame)}, 1 << 20);
    ::close(fd);
    QCOMPARE(int(scanned.status), int(hivescan::Scanned::System));
    QCOMPARE(scanned.error, EISDIR);
}

// Runs the slots under a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestHiveScan)
#include "tst_hivescan.moc"
