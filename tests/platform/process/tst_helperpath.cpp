// Where the launcher finds its Windows start helpers, the 32-bit and the
// 64-bit one, each on its own: beside its executable (the build tree), else in
// ../lib/keelstart/ (an installed tree such as /usr/games with
// /usr/lib/keelstart, or ~/.local/games). A copy of a small program that
// prints both is run from trees laid out each way. "%h" in a row stands for
// each helper's name in turn.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kHelper = QStringLiteral("%h");
const QStringList kHelpers{QStringLiteral("keelstart-winestart32.exe"), QStringLiteral("keelstart-winestart64.exe")};

bool makeFile(const QString &path)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) && file.write("MZ") == 2;
}

} // namespace

class TestHelperPath : public QObject
{
    Q_OBJECT

private slots:
    void lookup_data();
    void lookup();
};

void TestHelperPath::lookup_data()
{
    QTest::addColumn<QString>("program");    // where the launcher lies
    QTest::addColumn<QString>("started");    // what is run: the program or a link to it
    QTest::addColumn<QStringList>("files");  // helpers present ("dir/" for a folder)
    QTest::addColumn<QString>("expected");

    const QString lib = QStringLiteral("usr/lib/keelstart/") + kHelper;
    QTest::newRow("build tree: beside the executable")
        << "build/keelstart" << "build/keelstart" << QStringList{"build/" + kHelper} << "build/" + kHelper;
    QTest::newRow("installed in /usr/games")
        << "usr/games/keelstart" << "usr/games/keelstart" << QStringList{lib} << lib;
    QTest::newRow("installed in bin/ of a prefix")
        << "opt/ks/bin/keelstart" << "opt/ks/bin/keelstart"
        << QStringList{"opt/ks/lib/keelstart/" + kHelper} << "opt/ks/lib/keelstart/" + kHelper;
    QTest::newRow("both: the one beside comes first")
        << "usr/games/keelstart" << "usr/games/keelstart" << QStringList{"usr/games/" + kHelper, lib}
        << "usr/games/" + kHelper;
    QTest::newRow("a folder of that name beside is no helper")
        << "usr/games/keelstart" << "usr/games/keelstart" << QStringList{"usr/games/" + kHelper + "/", lib}
        << lib;
    QTest::newRow("started through a link in ~/.local/bin")
        << ".local/games/keelstart" << ".local/bin/keelstart"
        << QStringList{".local/lib/keelstart/" + kHelper} << ".local/lib/keelstart/" + kHelper;
    QTest::newRow("none: the place beside, which Wine then reports missing")
        << "usr/games/keelstart" << "usr/games/keelstart" << QStringList{} << "usr/games/" + kHelper;
    QTest::newRow("each on its own: the 32-bit one installed, the 64-bit one beside")
        << "usr/games/keelstart" << "usr/games/keelstart"
        << QStringList{"usr/lib/keelstart/keelstart-winestart32.exe", "usr/games/keelstart-winestart64.exe"}
        << "usr/lib/keelstart/keelstart-winestart32.exe|usr/games/keelstart-winestart64.exe";
    QTest::newRow("none in lib/keelstart of the link's own tree")
        << "opt/ks/games/keelstart" << "usr/local/bin/keelstart"
        << QStringList{"usr/local/lib/keelstart/" + kHelper} << "opt/ks/games/" + kHelper;
}

void TestHelperPath::lookup()
{
    QFETCH(QString, program);
    QFETCH(QString, started);
    QFETCH(QStringList, files);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = QFileInfo(dir.path()).canonicalFilePath() + u'/';
    QVERIFY(QDir().mkpath(QFileInfo(root + program).path()));
    QVERIFY(QFile::copy(QStringLiteral(KEELSTART_HELPERPATH_EXE), root + program));
    QVERIFY(QFile::setPermissions(root + program, QFile::permissions(QStringLiteral(KEELSTART_HELPERPATH_EXE))));
    if (started != program) {
        QVERIFY(QDir().mkpath(QFileInfo(root + started).path()));
        QVERIFY(QFile::link(root + program, root + started));
    }
    for (const QString &pattern : files) {
        for (const QString &name : kHelpers) {
            const QString file = QString(pattern).replace(kHelper, name);
            if (file.endsWith(u'/'))
                QVERIFY(QDir().mkpath(root + file));
            else if (!QFile::exists(root + file))
                QVERIFY(makeFile(root + file));
        }
    }

    QProcess process;
    process.start(root + started, {});
    QVERIFY2(process.waitForFinished(30000), qPrintable(process.errorString()));
    QCOMPARE(process.exitCode(), 0);
    // "32|64" where the two differ in more than the name.
    const QStringList each = expected.split(u'|');
    QString lines;
    for (int i = 0; i < kHelpers.size(); ++i)
        lines += root + QString(each.value(i, each.first())).replace(kHelper, kHelpers.at(i)) + u'\n';
    QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), lines);
}

QTEST_GUILESS_MAIN(TestHelperPath)
#include "tst_helperpath.moc"
