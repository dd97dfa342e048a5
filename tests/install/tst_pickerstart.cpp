// Where the folder picker opens: the current installation's folder when it is
// there (a Windows folder found through the prefix's dosdevices), else the
// prefix's drive_c, else the home folder. Real folders in a temporary home.

#include "install/pickerstart.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace keelstart;

// Each data row describes a small folder tree, a WINEPREFIX and an installation path.
// startFolder() builds the tree in a new temporary home, points the environment at it and compares
// the folder that pickerStartFolder() returns with the expected one. HOME and WINEPREFIX belong to
// the whole process, so they are set again for each row before the call.
class TestPickerStart : public QObject
{
    Q_OBJECT

private slots:
    void startFolder_data();
    void startFolder();
};

void TestPickerStart::startFolder_data()
{
    QTest::addColumn<QString>("prefix");       // WINEPREFIX below the home; "-" unset
    QTest::addColumn<QStringList>("folders");  // made below the home
    QTest::addColumn<QString>("installation"); // "@" stands for the home
    QTest::addColumn<QString>("expected");     // below the home

    // The dosdevices folder makes startFolder() add the c: link; rows that create only drive_c run
    // without it.
    const QStringList prefixFolders{"wine/drive_c/Games/ANNO 1503", "wine/dosdevices"};
    QTest::newRow("Unix folder there")
        << "wine" << QStringList{"wine/drive_c", "games/anno"} << "@/games/anno" << "games/anno";
    QTest::newRow("Windows folder, letter case as Wine matches it")
        << "wine" << prefixFolders << "C:\\games\\anno 1503" << "wine/drive_c/Games/ANNO 1503";
    // "Other" is never created, so the file system could not walk through it: the ".." has to be
    // resolved in the path's text.
    QTest::newRow("Windows folder through .. and forward slashes")
        << "wine" << prefixFolders << "c:/Games/Other/../ANNO 1503" << "wine/drive_c/Games/ANNO 1503";
    QTest::newRow("Windows folder missing: drive_c")
        << "wine" << prefixFolders << "C:\\Games\\Gone" << "wine/drive_c";
    QTest::newRow("Unix folder missing: drive_c")
        << "wine" << QStringList{"wine/drive_c"} << "@/games/gone" << "wine/drive_c";
    QTest::newRow("a file, not a folder: drive_c")
        << "wine" << QStringList{"wine/drive_c", "file:games/anno"} << "@/games/anno" << "wine/drive_c";
    QTest::newRow("no installation: drive_c")
        << "wine" << QStringList{"wine/drive_c"} << "" << "wine/drive_c";
    QTest::newRow("WINEPREFIX unset: ~/.wine/drive_c")
        << "-" << QStringList{".wine/drive_c"} << "" << ".wine/drive_c";
    // An empty expected value means the home folder itself.
    QTest::newRow("prefix without drive_c: home")
        << "wine" << QStringList{"wine"} << "" << "";
    QTest::newRow("no prefix at all: home")
        << "wine" << QStringList{} << "C:\\Games\\ANNO 1503" << "";
}

void TestPickerStart::startFolder()
{
    QFETCH(QString, prefix);
    QFETCH(QStringList, folders);
    QFETCH(QString, installation);
    QFETCH(QString, expected);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    if (prefix == "-")
        qunsetenv("WINEPREFIX");
    else
        qputenv("WINEPREFIX", (home.path() + '/' + prefix).toUtf8());
    // "file:games/anno" makes the folder games and in it an empty file anno; other entries become
    // folders, parents included.
    for (const QString &f : std::as_const(folders)) {
        if (f.startsWith("file:")) {
            const QString path = home.path() + '/' + f.mid(5);
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else {
            QVERIFY(QDir().mkpath(home.path() + '/' + f));
        }
    }
    // Wine's drive C: link, as wineboot makes it.
    if (QDir(home.path() + "/wine/dosdevices").exists())
        QVERIFY(QFile::link("../drive_c", home.path() + "/wine/dosdevices/c:"));
    // The home's path exists only now, so "@/games/anno" gets it here; Windows paths hold no "@"
    // and stay as they are.
    installation.replace("@", home.path());

    const QString want = expected.isEmpty() ? home.path() : home.path() + '/' + expected;
    // Canonical paths resolve links, so a result through dosdevices/c: equals one through drive_c.
    // A missing path gives an empty string, so a row must create the folder it expects.
    QCOMPARE(QFileInfo(pickerStartFolder(installation)).canonicalFilePath(), QFileInfo(want).canonicalFilePath());
}

QTEST_GUILESS_MAIN(TestPickerStart)
#include "tst_pickerstart.moc"
