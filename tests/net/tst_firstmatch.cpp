/*
 * Checks that FirstMatch returns the first match of a pattern in a text, with FirstMatchByEngine
 * as the reference for IPV4_PATTERN. The address table holds both functions to fixed results. A
 * second table and 20000 random texts only compare the two with each other, so they need no
 * expected value. The last table runs FirstMatch alone on other patterns, invalid ones among them.
 * An empty string stands for no match throughout. Each _data function fills the rows that the
 * function of the same name then fetches, one run per row.
 */
#include "net/firstmatch.h"

#include <QtTest>

#include <QRandomGenerator>

using keelstart::FirstMatch;
using keelstart::FirstMatchByEngine;
using keelstart::IPV4_PATTERN;

class TestFirstMatch : public QObject
{
    Q_OBJECT
private slots:
    void ipv4_data();
    void ipv4();
    void sameAsEngine_data();
    void sameAsEngine();
    void sameAsEngineOnRandomTexts();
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
    // 1.2.3 ends at a comma where a third dot is needed; the search must give it up and go on to
    // the later address.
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
    // Without the fullwidth digit only 2.3.4 is left, three numbers, so no later start can match
    // either.
    QTest::newRow("fullwidth first digit") << QStringLiteral("１.2.3.4") << "";
    QTest::newRow("superscript digit") << QStringLiteral("1.2.3.\u00b2") << "";
}

void TestFirstMatch::ipv4()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(FirstMatch(text, IPV4_PATTERN), expected);
    // This ties the reference itself to known results; the comparing tests below rest on it.
    QCOMPARE(FirstMatchByEngine(text, IPV4_PATTERN), expected);
    // The same pattern written differently takes the general path too.
    QCOMPARE(FirstMatch(text, R"(\d+\.\d+\.\d+\.(?:\d+))"), expected);
}

// Shapes where a search that is not the engine's could go wrong: failed
// starts inside a run, runs that end at the text's end, a NUL inside the text,
// and the long runs on which the engine itself is slow.
void TestFirstMatch::sameAsEngine_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("fails, then a later run") << "1.2.3.x 4.5.6.7";
    // The two literals join to 1.2.3.45.6.7.8, so the fourth number is 45 and the match 1.2.3.45.
    QTest::newRow("restart at the second number") << "1.2.3.4" "5.6.7.8";
    QTest::newRow("dot at the end") << "1.2.3.";
    QTest::newRow("two dots inside") << "12.34..56.78.90.1.2";
    QTest::newRow("failing chain then success inside it") << "1.2.3..4.5.6.7";
    // The length is given because a C string would end at the NUL. The literal is split because \0
    // followed by 1 would be read as one octal escape.
    QTest::newRow("NUL before the address") << QString::fromUtf8("ab\0" "1.2.3.4", 10);
    QTest::newRow("NUL inside the address") << QString::fromUtf8("1.2.3\0" ".4", 8);
    QTest::newRow("NUL after the address") << QString::fromUtf8("1.2.3.45\0" "6", 10);
    QTest::newRow("lone surrogate touching") << QString(QChar(0xD800)) + "1.2.3.4" + QChar(0xDC00);
    QTest::newRow("three long runs") << QString(3000, '1') + '.' + QString(3000, '2') + '.'
                                            + QString(3000, '3');
    QTest::newRow("long runs, then an address")
        << QString(2000, '9') + '.' + QString(2000, '8') + '.' + QString(2000, '7') + " 1.2.3.4";
    QTest::newRow("long fourth number") << "1.2.3." + QString(5000, '4') + "x";
    QTest::newRow("many short failing chains") << QString("1.2.3 ").repeated(1500) + "9.9.9.9";
}

void TestFirstMatch::sameAsEngine()
{
    QFETCH(QString, text);
    QCOMPARE(FirstMatch(text, IPV4_PATTERN), FirstMatchByEngine(text, IPV4_PATTERN));
}

// Random texts over an alphabet that makes near-addresses common.
void TestFirstMatch::sameAsEngineOnRandomTexts()
{
    // The dot fills three of the fourteen places. U+0661 and U+FF11 are digits of other scripts,
    // which must not count as digits here.
    static const char16_t alphabet[] = {u'0', u'1', u'7', u'9', u'.', u'.', u'.', u'x',
                                        u' ', u'\0', u'\u00e4', u'\u0661', u'\uff11', u'\u20ac'};
    // The seed differs from run to run; the failure message prints it so that the same texts can
    // be made again.
    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 0 to 39, so empty texts occur too.
        const int length = int(random.bounded(40));
        QString text;
        for (int i = 0; i < length; ++i)
            text += QChar(alphabet[random.bounded(int(std::size(alphabet)))]);
        const QString fast = FirstMatch(text, IPV4_PATTERN);
        const QString engine = FirstMatchByEngine(text, IPV4_PATTERN);
        if (fast != engine) {
            // The NUL is written out as \0, since the printed C string would otherwise end there.
            QFAIL(qPrintable(QStringLiteral("seed %1, text \"%2\": %3 instead of %4")
                                 .arg(seed)
                                 .arg(QString(text).replace(QChar(0), QLatin1String("\\0")),
                                      fast, engine)));
        }
    }
}

void TestFirstMatch::otherPatterns_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("unbalanced parenthesis") << R"((\d+)" << "1.2.3.4" << "";
    QTest::newRow("bad escape") << R"(\)" << "\\" << "";
    QTest::newRow("empty pattern") << "" << "abc" << "";
    // x* matches the empty string before the a, which looks the same to the caller as no match.
    QTest::newRow("empty match") << "x*" << "abc" << "";
    QTest::newRow("group: whole match only") << "a(b)c" << "xxabcxx" << "abc";
    QTest::newRow("case-sensitive") << "anno" << "ANNO Anno anno" << "anno";
    QTest::newRow("not newline-sensitive") << "a$" << "a\nb" << "";
    // The group must repeat as a whole letter of two UTF-8 bytes, not as its last byte.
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
