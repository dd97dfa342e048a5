#include "platform/wine/gamefolder.h"

#include <QTest>

// What the game's folder holds and how its start-up program is named.
class TestGameFolder : public QObject
{
    Q_OBJECT

private slots:
    void programPathFor_data();
    void programPathFor();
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
    QTest::newRow("drive-relative") << QStringLiteral("D:relative") << QStringLiteral("D:relative\\1503Startup.exe");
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

QTEST_GUILESS_MAIN(TestGameFolder)
#include "tst_gamefolder.moc"
