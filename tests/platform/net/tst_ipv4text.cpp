// Dotted-quad text: the one strict reading of an IPv4 address, the lax
// numeric forms that are no host names, and the one way addresses are written.

#include "platform/net/ipv4text.h"

#include <QTest>

#include <optional>

using namespace keelstart;

// Each table row is read by both overloads of parseDottedQuad, for bytes and for UTF-16, and by
// isLaxNumericIpv4. Strict and lax are separate verdicts, and a strict dotted quad counts as lax
// too.
class TestIpv4Text : public QObject
{
    Q_OBJECT

private slots:
    void strict_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("strict");
        // Compared only in rows where strict is true; the others carry 0 as filler.
        QTest::addColumn<quint32>("address");
        QTest::addColumn<bool>("lax");
        QTest::newRow("dotted quad") << QByteArray("192.168.1.20") << true << 0xC0A80114u << true;
        QTest::newRow("zero") << QByteArray("0.0.0.0") << true << 0u << true;
        QTest::newRow("broadcast") << QByteArray("255.255.255.255") << true << 0xFFFFFFFFu << true;
        QTest::newRow("zero parts") << QByteArray("10.0.0.1") << true << 0x0A000001u << true;
        QTest::newRow("byte over 255") << QByteArray("1.2.3.256") << false << 0u << false;
        QTest::newRow("four digits") << QByteArray("1.2.3.0004") << false << 0u << true;
        QTest::newRow("leading zero") << QByteArray("01.2.3.4") << false << 0u << true;
        // 0177 is octal for 127, so a lax reader would take this for 127.0.0.1.
        QTest::newRow("octal") << QByteArray("0177.0.0.1") << false << 0u << true;
        QTest::newRow("hexadecimal") << QByteArray("0x7f.0.0.1") << false << 0u << true;
        QTest::newRow("three parts") << QByteArray("1.2.3") << false << 0u << true;
        QTest::newRow("two parts") << QByteArray("127.1") << false << 0u << true;
        QTest::newRow("one number") << QByteArray("2130706433") << false << 0u << true;
        QTest::newRow("five parts") << QByteArray("1.2.3.4.5") << false << 0u << false;
        QTest::newRow("trailing dot") << QByteArray("1.2.3.4.") << false << 0u << false;
        QTest::newRow("empty part") << QByteArray("1..3.4") << false << 0u << false;
        QTest::newRow("sign") << QByteArray("+1.2.3.4") << false << 0u << false;
        // A blank in front fails both readings, one behind fails just the strict one.
        QTest::newRow("leading blank") << QByteArray(" 1.2.3.4") << false << 0u << false;
        QTest::newRow("trailing blank") << QByteArray("1.2.3.4 ") << false << 0u << true;
        // The explicit length keeps the NUL in the text, 7 + 1 = 8 bytes. Code that stops at a NUL
        // would see a valid 1.2.3.4.
        QTest::newRow("NUL after it") << QByteArray("1.2.3.4\0", 8) << false << 0u << false;
        QTest::newRow("host name") << QByteArray("localhost") << false << 0u << false;
        QTest::newRow("empty") << QByteArray() << false << 0u << false;
    }

    void strict()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, strict);
        QFETCH(quint32, address);
        QFETCH(bool, lax);
        const std::optional<quint32> bytes = parseDottedQuad(QByteArrayView(text));
        // Latin-1 maps each byte to the code point of the same number, so both overloads get the
        // same characters, the NUL included.
        const QString unicode = QString::fromLatin1(text);
        const std::optional<quint32> chars = parseDottedQuad(QStringView(unicode));
        QCOMPARE(bytes.has_value(), strict);
        QCOMPARE(chars.has_value(), strict);
        if (strict) {
            QCOMPARE(*bytes, address);
            QCOMPARE(*chars, address);
            // Holds because the strict form allows no leading zeros, which leaves each address a
            // single spelling.
            QCOMPARE(dottedQuad(address), unicode); // written back as it was read
        }
        QCOMPARE(isLaxNumericIpv4(text), lax);
    }

    // A character outside Latin-1 never reads as a digit or a dot.
    void wideCharacters()
    {
        // QChar counts this character as a digit with the value 4, so a Unicode-aware digit test
        // would accept it.
        QVERIFY(!parseDottedQuad(QStringView(u"1.2.3.\u0664")).has_value()); // Arabic-Indic four
        QVERIFY(!parseDottedQuad(QStringView(u"1\uff0e2.3.4")).has_value()); // full-width dot
        QVERIFY(!parseDottedQuad(QStringView(u"1.2.3.\u0134")).has_value()); // 0x134: '4' in its low byte
    }
};

QTEST_MAIN(TestIpv4Text)
#include "tst_ipv4text.moc"
