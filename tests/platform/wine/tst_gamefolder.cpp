/*
 * Checks, from tables of rows, how a folder's name is joined with the start-up program's name and
 * how an entry of a folder is found when case is ignored. The first test compares strings alone
 * and touches no file. The second builds the row's entries in a fresh temporary folder and then
 * searches that. A slot ending in _data fills the table, and Qt runs the slot of the same name
 * once for each row.
 */
#include "platform/wine/gamefolder.h"
#include "platform/wine/pathmapping.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// What the game's folder holds and how its start-up program is named.
class TestGameFolder : public QObject
{
    Q_OBJECT

private slots:
    void programPathFor_data();
    void programPathFor();
    void matchingEntry_data();
    void matchingEntry();
};

void TestGameFolder::programPathFor_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("expected");

    QTest::newRow("windows folder")
        << QStringLiteral("C:\\Games\\ANNO 1503") << QStringLiteral("C:\\Games\\ANNO 1503\\1503Startup.exe");
    QTest::newRow("drive root gives two backslashes")
        << QStringLiteral("C:\\") << QStringLiteral("C:\\\\1503Startup.exe");
    QTest::newRow("drive only, lower case") << QStringLiteral("c:") << QStringLiteral("c:\\1503Startup.exe");
    // A letter and a colon are enough for the backslash; what follows the colon need not make the
    // path absolute.
    QTest::newRow("drive-relative") << QStringLiteral("D:relative") << QStringLiteral("D:relative\\1503Startup.exe");
    // Without a drive the separator is a slash, put in whatever the folder holds, so an empty
    // folder gives a path at the root.
    QTest::newRow("empty folder") << QString() << QStringLiteral("/1503Startup.exe");
    QTest::newRow("unix folder") << QStringLiteral("/opt/Anno 1503") << QStringLiteral("/opt/Anno 1503/1503Startup.exe");
    QTest::newRow("unix trailing slash kept")
        << QStringLiteral("/opt/anno/") << QStringLiteral("/opt/anno//1503Startup.exe");
    QTest::newRow("relative unix folder") << QStringLiteral("games/anno") << QStringLiteral("games/anno/1503Startup.exe");
    QTest::newRow("digit is no drive") << QStringLiteral("1:\\x") << QStringLiteral("1:\\x/1503Startup.exe");
    QTest::newRow("non-ascii letter is no drive") << QStringLiteral("Ä:\\x") << QStringLiteral("Ä:\\x/1503Startup.exe");
}

void TestGameFolder::programPathFor()
{
    QFETCH(QString, folder);
    QFETCH(QString, expected);
    QCOMPARE(keelstart::programPathFor(folder), expected);
}

void TestGameFolder::matchingEntry_data()
{
    QTest::addColumn<QStringList>("entries"); // a trailing "/": a folder; "name>target": a symbolic link
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected"); // null: none
    QTest::newRow("exact name") << QStringList{"SaveGame/"} << "SaveGame" << "SaveGame";
    QTest::newRow("other case") << QStringList{"savegame/"} << "SaveGame" << "savegame";
    // Both spellings: the exact one is what Wine opens, whatever the listing's order.
    QTest::newRow("both spellings, exact asked") << QStringList{"savegame/", "SaveGame/", "SAVEGAME/"} << "SaveGame"
                                                 << "SaveGame";
    // Neither spelling equals the name, so the bar lists both as right answers; the order in which
    // a file system lists entries is not fixed.
    QTest::newRow("both spellings, other case asked") << QStringList{"savegame/", "SAVEGAME/"} << "SaveGame"
                                                      << "SAVEGAME|savegame";
    QTest::newRow("a file matches too") << QStringList{"1503STARTUP.EXE"} << "1503Startup.exe" << "1503STARTUP.EXE";
    // The target does not exist, so a search that followed links to test for existence would miss
    // this entry and settle for "savegame".
    QTest::newRow("a dangling link by the exact name")
        << QStringList{"savegame/", "SaveGame>gone"} << "SaveGame" << "SaveGame";
    // One name is a letter too long and one is cut short: a comparison of beginnings alone would
    // take either. The null string stands for no match.
    QTest::newRow("none") << QStringList{"SaveGames/", "Save"} << "SaveGame" << QString();
    QTest::newRow("empty folder") << QStringList{} << "SaveGame" << QString();
}

void TestGameFolder::matchingEntry()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const QString &entry : entries) {
        if (entry.endsWith(u'/')) {
            QVERIFY(QDir(dir.path()).mkdir(entry.chopped(1)));
        } else if (entry.contains(u'>')) {
            // "SaveGame>gone" is split at the first ">" into the link's name "SaveGame" and its
            // target "gone".
            QVERIFY(QFile::link(entry.section(u'>', 1), dir.filePath(entry.section(u'>', 0, 0))));
        } else {
            QFile file(dir.filePath(entry));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    }
    const std::optional<QString> found = keelstart::matchingEntry(dir.path(), name);
    if (expected.isNull()) {
        QCOMPARE(found, std::optional<QString>());
        return;
    }
    QVERIFY(found);
    // Where two entries differ from the name alike, either is Windows' pick.
    QVERIFY2(expected.split(u'|').contains(*found), qPrintable(*found));
}

QTEST_GUILESS_MAIN(TestGameFolder)
#include "tst_gamefolder.moc"
