#include "install/installationtable.h"

#include <QtTest>

using keelstart::InstallationTable;

class TestInstallationTable : public QObject
{
    Q_OBJECT
private slots:
    void ordersByUtf8Bytes_data();
    void ordersByUtf8Bytes();
    void insertKeepsStoredFolder();
    void indexAddsMissingNameWithEmptyFolder();
    void eraseAndClear();
};

void TestInstallationTable::ordersByUtf8Bytes_data()
{
    QTest::addColumn<QString>("lower");
    QTest::addColumn<QString>("higher");

    QTest::newRow("capital before small") << "Z" << "a";
    QTest::newRow("case makes two names") << "Standard" << "standard";
    QTest::newRow("ASCII before umlaut") << "z" << QStringLiteral("ä");
    QTest::newRow("umlaut before U+0100") << QStringLiteral("ÿ") << QStringLiteral("\u0100");
    QTest::newRow("empty name first") << "" << "A";
    QTest::newRow("prefix first") << "Anno" << "Anno 1503";
    QTest::newRow("decomposed before precomposed")
        << QStringLiteral("a\u0308") << QStringLiteral("\u00e4");
    // In UTF-16 a surrogate pair (D83D DE00) sorts before U+FFFD; in UTF-8
    // (F0 9F 98 80 against EF BF BD) it sorts after.
    QTest::newRow("U+FFFD before U+1F600")
        << QStringLiteral("\uFFFD") << QString::fromUcs4(U"\U0001F600");
    QTest::newRow("U+E000 before U+10000")
        << QStringLiteral("x\uE000") << QString::fromUcs4(U"x\U00010000");
}

void TestInstallationTable::ordersByUtf8Bytes()
{
    QFETCH(QString, lower);
    QFETCH(QString, higher);
    // The expectation itself is byte order of the UTF-8 form.
    QVERIFY(lower.toUtf8() < higher.toUtf8());

    for (bool lowerFirst : {true, false}) {
        InstallationTable table;
        table.insert(lowerFirst ? lower : higher, "1");
        table.insert(lowerFirst ? higher : lower, "2");
        QCOMPARE(table.size(), 2);
        QCOMPARE(table.names(), QStringList({lower, higher}));
        QVERIFY(table.contains(lower));
        QVERIFY(table.contains(higher));
        QCOMPARE(table[lower], lowerFirst ? "1" : "2");
        QCOMPARE(table[higher], lowerFirst ? "2" : "1");
        QCOMPARE(table.size(), 2);
    }
}

void TestInstallationTable::insertKeepsStoredFolder()
{
    InstallationTable table;
    table.insert("Standard", "/games/anno");
    table.insert("Standard", "/elsewhere");
    QCOMPARE(table.size(), 1);
    QCOMPARE(table["Standard"], "/games/anno");

    // An empty stored folder is still a stored folder.
    table.insert("Leer", "");
    table.insert("Leer", "/games/other");
    QCOMPARE(table["Leer"], QString());
    QCOMPARE(table.size(), 2);
}

void TestInstallationTable::indexAddsMissingNameWithEmptyFolder()
{
    InstallationTable table;
    table.insert("Standard", "/games/anno");

    QVERIFY(!table.contains("standard"));
    QCOMPARE(table["standard"], QString());
    QVERIFY(table.contains("standard"));
    QCOMPARE(table.size(), 2);
    QCOMPARE(table["Standard"], "/games/anno");

    // The index gives the stored folder itself; a later insert keeps it.
    table[""] = "/root/of/nothing";
    table.insert("", "/other");
    QCOMPARE(table[""], "/root/of/nothing");
    QCOMPARE(table.names(), QStringList({"", "Standard", "standard"}));
}

void TestInstallationTable::eraseAndClear()
{
    InstallationTable table;
    table.insert("A", "/a");
    table.insert("B", "/b");
    table.erase("a"); // another name: nothing happens
    QCOMPARE(table.size(), 2);
    table.erase("A");
    QCOMPARE(table.names(), QStringList({"B"}));
    table.insert("A", "/new");
    QCOMPARE(table["A"], "/new");
    table.clear();
    QCOMPARE(table.size(), 0);
    QVERIFY(!table.contains("B"));
}

QTEST_GUILESS_MAIN(TestInstallationTable)
#include "tst_installationtable.moc"
