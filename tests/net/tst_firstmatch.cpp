#include "net/firstmatch.h"

#include <QtTest>

using keelstart::FirstMatch;
using keelstart::IPV4_PATTERN;

class TestFirstMatch : public QObject
{
    Q_OBJECT
private slots:
    void ipv4_data();
    void ipv4();
    void otherPatterns_data();
    void otherPatterns();
};

void TestFirstMatch::ipv4_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain address") << "192.168.0.10" << "192.168.0.10";
    QTest::newRow("text around") << "Server: 10.0.0.7 (LAN)" << "10.0.0.7";
    QTest::newRow("five numbers") << "1.2.3.4.5" << "1.2.3.4";
    QTest::newRow("eight numbers") << "1.2.3.4.5.6.7.8" << "1.2.3.4";
    QTest::newRow("leftmost start wins") << "11.2.3.4" << "11.2.3.4";
    QTest::newRow("no range check") << "999.1.1.1" << "999.1.1.1";
    QTest::newRow("leading zeros kept") << "001.02.3.4" << "001.02.3.4";
    QTest::newRow("prefix length after") << "1.2.3.4/24" << "1.2.3.4";
    QTest::newRow("trailing letter") << "1.2.3.4x" << "1.2.3.4";
    QTest::newRow("address over lines") << "Ihre IP:\n84.12.0.1\n" << "84.12.0.1";
    QTest::newRow("second candidate")
        << "Version 1.2.3, Adresse 5.6.7.8" << "5.6.7.8";
    // Offsets are bytes of the UTF-8 form: multi-byte letters before and after
    // the address must not shift the result.
    QTest::newRow("umlauts before") << QStringLiteral("Größe für Ä: 10.0.0.7 äöü")
                                    << "10.0.0.7";
    QTest::newRow("euro sign touching") << QStringLiteral("€1.2.3.4€") << "1.2.3.4";

    QTest::newRow("three numbers") << "1.2.3" << "";
    QTest::newRow("empty number") << "1..2.3.4" << "";
    QTest::newRow("letters") << "a.b.c.d" << "";
    QTest::newRow("empty text") << "" << "";
    // Only ASCII 0-9 are digits.
    QTest::newRow("Arabic-Indic digits") << QStringLiteral("١.٢.٣.٤") << "";
    QTest::newRow("fullwidth first digit") << QStringLiteral("１.2.3.4") << "";
    QTest::newRow("superscript digit") << QStringLiteral("1.2.3.\u00b2") << "";
}

void TestFirstMatch::ipv4()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(FirstMatch(text, IPV4_PATTERN), expected);
    // The same pattern written differently takes the general path of compiling
    // afresh; it must give the same result.
    QCOMPARE(FirstMatch(text, R"(\d+\.\d+\.\d+\.(?:\d+))"), expected);
}

void TestFirstMatch::otherPatterns_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("unbalanced parenthesis") << R"((\d+)" << "1.2.3.4" << "";
    QTest::newRow("bad escape") << R"(\)" << "\\" << "";
    QTest::newRow("empty pattern") << "" << "abc" << "";
    QTest::newRow("empty match") << "x*" << "abc" << "";
    QTest::newRow("group: whole match only") << "a(b)c" << "xxabcxx" << "abc";
    QTest::newRow("case-sensitive") << "anno" << "ANNO Anno anno" << "anno";
    QTest::newRow("not newline-sensitive") << "a$" << "a\nb" << "";
    QTest::newRow("non-ASCII pattern") << QStringLiteral("(?:ö)+") << QStringLiteral("Möööwe")
                                       << QStringLiteral("ööö");
}

void TestFirstMatch::otherPatterns()
{
    QFETCH(QString, pattern);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(FirstMatch(text, pattern), expected);
}

QTEST_GUILESS_MAIN(TestFirstMatch)
#include "tst_firstmatch.moc"
