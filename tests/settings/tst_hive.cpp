// The hive parser and writer on their own: Wine's escapes, value forms, what
// counts as a file that does not parse, and rewrites that keep untouched bytes.
#include "settings/hive.h"

#include <QtTest>

using namespace keelstart::hive;

namespace {

const QByteArray kHeader = "WINE REGISTRY Version 2\n"
                           ";; All keys relative to REGISTRY\\\\User\\\\S-1-5-21-0-0-0-1000\n"
                           "\n"
                           "#arch=win64\n";

// Builds the raw data of a registry string: UTF-16 code units with the low byte first, then a
// two-byte terminator. "AB" becomes 41 00 42 00 00 00, and an empty text still gives the two
// terminator bytes. Characters outside the BMP go through as their two surrogate units.
QByteArray utf16(const QString &s, bool withNul = true)
{
    QByteArray out;
    for (QChar c : s) {
        out += char(c.unicode() & 0xff);
        out += char(c.unicode() >> 8);
    }
    if (withNul)
        out += QByteArray(2, '\0');
    return out;
}

// On a failed parse this logs the line and reason and hands back an empty Hive, so the caller's
// own comparison fails instead of an empty optional being read.
Hive parseOk(const QByteArray &bytes)
{
    ParseError e;
    std::optional<Hive> h = Hive::parse(bytes, &e);
    if (!h)
        qWarning() << "parse failed at line" << e.line << e.reason;
    return h.value_or(Hive());
}

// A fixed time keeps the written bytes predictable. It shows up twice in an edited section: as
// decimal 1700000000 after the key name, and in the #time line as 100 ns steps since 1601 in hex,
// (1700000000 + 11644473600) * 10^7 = 1da1747c66d0000.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);

} // namespace

// Runs the hive code purely on byte arrays in memory. Most slots come in pairs: Qt Test calls the
// one ending in _data first to fill a table, then runs its partner once for each row, so the two
// names must keep matching. Each test builds its own Hive, and only the constants above are
// shared, so the order of the slots does not matter. The tests go from single escapes through
// value lines and whole files to edits, lookups and key lines.
class TestHive : public QObject
{
    Q_OBJECT

private slots:
    void unescapeText_data();
    void unescapeText();
    void escapeText_data();
    void escapeText();
    void escapeRoundTrip();
    void valueForms_data();
    void valueForms();
    void formatValueLine_data();
    void formatValueLine();
    void parseFailure_data();
    void parseFailure();
    void untouchedRoundTrip_data();
    void untouchedRoundTrip();
    void editKeepsOtherBytes();
    void duplicatesMerge();
    void newKeySection();
    void lookupsFollowEdits();
    void keysAboveAndBeside_data();
    void keysAboveAndBeside();
    void keyLines_data();
    void keyLines();
    void appendAfterLastLineWithoutLineEnd();
    void adoptWrittenBytes_data();
    void adoptWrittenBytes();
};

// The expected index counts bytes of the line, not characters of the text. In the raw UTF-8 row
// the text takes 16 bytes, so the index after the quote is 17.
void TestHive::unescapeText_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("next"); // index after the closing quote, -1 unterminated

    QTest::newRow("plain") << QByteArray("abc\"") << QString("abc") << 4;
    QTest::newRow("stops at first quote") << QByteArray("a\"b\"") << QString("a") << 2;
    QTest::newRow("escaped quote and backslash") << QByteArray(R"(q\"x\\y")") << QString("q\"x\\y") << 8;
    QTest::newRow("named escapes") << QByteArray(R"(\a\b\t\n\v\f\r\e")")
                                   << QString("\a\b\t\n\v\f\r\x1b") << 17;
    QTest::newRow("hex short") << QByteArray(R"(\xdc")") << QString(QChar(0xdc)) << 5;
    // A hex escape takes as many digits as follow, up to four. Here the A belongs to the number
    // and gives U+0DCA, while in the next row the four digits 00dc are used up and the A stays a
    // letter.
    QTest::newRow("hex greedy") << QByteArray(R"(\xdcA")") << QString(QChar(0xdca)) << 6;
    QTest::newRow("hex four then digit") << QByteArray(R"(\x00dcA")") << QString::fromUtf16(u"\u00dcA") << 8;
    QTest::newRow("hex upper case") << QByteArray(R"(\x20AC")") << QString::fromUtf16(u"\u20ac") << 7;
    // Without a digit after it, the x is an ordinary escaped character: the backslash goes and the
    // x stays.
    QTest::newRow("x without digits") << QByteArray(R"(\xq")") << QString("xq") << 4;
    QTest::newRow("octal nul") << QByteArray(R"(a\0b")") << QString::fromUtf16(u"a\0b", 3) << 5;
    // An octal escape ends after three digits at the latest: \101 is 65, the letter A, and the 9
    // is text.
    QTest::newRow("octal three digits") << QByteArray(R"(\1019")") << QString("A9") << 6;
    QTest::newRow("octal short") << QByteArray(R"(\37x")") << QString::fromUtf16(u"\x1fx") << 5;
    QTest::newRow("other escaped char") << QByteArray(R"(\q\[")") << QString("q[") << 5;
    QTest::newRow("raw utf-8") << QString::fromUtf16(u"Größe € 😀\"").toUtf8() << QString::fromUtf16(u"Größe € 😀") << 17;
    // The literal is split because C++ would otherwise read the b as one more digit of the hex
    // escape.
    QTest::newRow("invalid utf-8 byte dropped") << QByteArray("a\xff" "b\"") << QString("ab") << 4;
    QTest::newRow("surrogates as escapes") << QByteArray(R"(\xd83d\xde00")") << QString::fromUtf16(u"😀") << 13;
    // In a key name the closing bracket ends the text, so an escaped bracket must not end it and a
    // quote has no special role.
    QTest::newRow("key name delimiter") << QByteArray(R"(A\\B\]C])") << QString("A\\B]C") << 8;
    QTest::newRow("unterminated") << QByteArray("abc") << QString() << -1;
    QTest::newRow("backslash at end") << QByteArray("abc\\") << QString() << -1;
    QTest::newRow("escaped closing quote only") << QByteArray(R"(abc\")") << QString() << -1;
}

void TestHive::unescapeText()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, text);
    QFETCH(int, next);
    // The end character hangs on the row's name, so renaming that row in the table would make it
    // look for a quote instead.
    const char end = QByteArray(QTest::currentDataTag()) == "key name delimiter" ? ']' : '"';
    QString out;
    QCOMPARE(unescape(line, 0, end, &out), qsizetype(next));
    // For unterminated text only the -1 counts; what is left in the output by then is not checked.
    if (next >= 0)
        QCOMPARE(out, text);
}

// The specials are the characters that get a backslash in the given place: the quote in value
// text, the brackets in key names. The backslash itself is doubled though the list does not name
// it.
void TestHive::escapeText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("specials");
    QTest::addColumn<QByteArray>("escaped");

    QTest::newRow("ascii") << QString("C:/Games x") << QByteArray("\"") << QByteArray("C:/Games x");
    QTest::newRow("quote and backslash") << QString(R"(Größe "quoted" \back)") << QByteArray("\"")
                                         << QByteArray(R"(Gr\x00f6\x00dfe \"quoted\" \\back)");
    // Four digits are needed because the reader takes up to four: é followed by 5, written as
    // \xe95, would read back as the single character U+0E95.
    QTest::newRow("always four hex digits") << QString::fromUtf16(u"caf\u00e95 \u20ac") << QByteArray("\"")
                                            << QByteArray(R"(caf\x00e95 \x20ac)");
    QTest::newRow("surrogate pair") << QString::fromUtf16(u"😀") << QByteArray("\"") << QByteArray(R"(\xd83d\xde00)");
    QTest::newRow("named controls") << QString("\a\b\t\n\v\f\r\x1b") << QByteArray("\"")
                                    << QByteArray(R"(\a\b\t\n\v\f\r\e)");
    QTest::newRow("octal nul") << QString::fromUtf16(u"a\0b", 3) << QByteArray("\"") << QByteArray(R"(a\0b)");
    // Before an octal digit the escape is padded to three digits. NUL and 1 written as \01 would
    // read back as one character with the value 1, while \0001 gives NUL and then the digit.
    QTest::newRow("octal padded before digit") << QString::fromUtf16(u"\0" "1\x1f" "7", 4) << QByteArray("\"")
                                               << QByteArray(R"(\0001\0377)");
    // An 8 is no octal digit and ends the escape by itself, so the short form is enough.
    QTest::newRow("octal before 8 not padded") << QString::fromUtf16(u"\x01" "8", 2) << QByteArray("\"")
                                               << QByteArray(R"(\18)");
    QTest::newRow("DEL as is") << QString("\x7f") << QByteArray("\"") << QByteArray("\x7f");
    QTest::newRow("key name") << QString(R"(a[b]"c)") << QByteArray("[]") << QByteArray(R"(a\[b\]"c)");
}

void TestHive::escapeText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, specials);
    QFETCH(QByteArray, escaped);
    QCOMPARE(escape(text, specials.constData()), escaped);
}

void TestHive::escapeRoundTrip()
{
    // Every BMP unit and a few pairs, each followed by a hex digit and an octal one.
    QString all;
    // The loop samples the units below the surrogates in steps of 7. The letter a after each one
    // would be swallowed by a short hex escape: U+00DA followed by a must come out as \x00daa,
    // since \xdaa would read as U+0DAA. Lone surrogates are left out.
    for (char16_t u = 1; u < 0xd800; u += 7)
        all += QChar(u), all += u'a', all += u'5';
    // The length of 3 covers the two halves of the pair and the NUL, so the text ends in an octal
    // escape right before the closing quote.
    all += QString::fromUtf16(u"😀\0x", 3);
    QString back;
    const QByteArray line = escape(all, "\"") + '"';
    // The quote added above is the last byte, so a complete reading returns the size of the line.
    // A smaller result would mean that an unescaped quote ended the text early.
    QCOMPARE(unescape(line, 0, '"', &back), line.size());
    QCOMPARE(back, all);
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // the comparison.
    for (char c : line)
        QVERIFY2(static_cast<unsigned char>(c) < 0x80, "the writer produces pure ASCII");
}

// Each row is one value as it may stand in a file, with the name, type and raw data it must give.
// Types go through an int column and are cast back when compared, which lets 0xffff0007 through
// unchanged.
void TestHive::valueForms_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("data");

    QTest::newRow("string") << QByteArray(R"("Name"="text")") << "Name" << int(RegSz) << utf16("text");
    QTest::newRow("empty string") << QByteArray(R"("E"="")") << "E" << int(RegSz) << utf16("");
    // An unquoted @ is the default value, whose name is the empty string. In quotes, as in the
    // next row, it is an ordinary name.
    QTest::newRow("default value") << QByteArray(R"(@="def")") << "" << int(RegSz) << utf16("def");
    QTest::newRow("value named @") << QByteArray(R"("@"="x")") << "@" << int(RegSz) << utf16("x");
    QTest::newRow("spaces around =") << QByteArray(" \t\"S\" =  \"v\"") << "S" << int(RegSz) << utf16("v");
    QTest::newRow("str:") << QByteArray(R"("S"=str:"v")") << "S" << int(RegSz) << utf16("v");
    QTest::newRow("str(2)") << QByteArray(R"("P"=str(2):"%SystemRoot%\\x")") << "P" << int(RegExpandSz)
                            << utf16("%SystemRoot%\\x");
    // The text has 10 units including both inner NULs, and reading adds the final terminator, so
    // the data ends in two NULs as a multi-string does.
    QTest::newRow("str(7)") << QByteArray(R"("M"=str(7):"eins\0zwei\0")") << "M" << int(RegMultiSz)
                            << utf16(QString::fromUtf16(u"eins\0zwei\0", 10));
    // The digits are the number as written, the data is its four bytes with the lowest first.
    // Fewer than eight digits are accepted, as the next row shows.
    QTest::newRow("dword") << QByteArray(R"("D"=dword:0000002a)") << "D" << int(RegDword)
                           << QByteArray("\x2a\0\0\0", 4);
    QTest::newRow("dword short upper") << QByteArray(R"("D"=dword:FF)") << "D" << int(RegDword)
                                       << QByteArray("\xff\0\0\0", 4);
    QTest::newRow("hex") << QByteArray(R"("B"=hex:01,ab,FF)") << "B" << int(RegBinary) << QByteArray("\x01\xab\xff");
    QTest::newRow("hex empty") << QByteArray(R"("B"=hex:)") << "B" << int(RegBinary) << QByteArray();
    QTest::newRow("hex spaces") << QByteArray(R"("B"=hex:0a 0b , 0c)") << "B" << int(RegBinary)
                                << QByteArray("\x0a\x0b\x0c");
    // The number in the brackets is hexadecimal, so b means type 11.
    QTest::newRow("hex(b) qword") << QByteArray(R"("Q"=hex(b):01,00,00,00,00,00,00,00)") << "Q" << 0xb
                                  << QByteArray("\x01\0\0\0\0\0\0\0", 8);
    QTest::newRow("hex(0)") << QByteArray(R"("N"=hex(0):)") << "N" << 0 << QByteArray();
    QTest::newRow("hex(1) utf-16") << QByteArray(R"("H"=hex(1):41,00,42,00,00,00)") << "H" << int(RegSz)
                                   << utf16("AB");
    QTest::newRow("hex(ffff0007)") << QByteArray(R"("T"=hex(ffff0007):01)") << "T" << int(0xffff0007)
                                   << QByteArray("\x01");
    // A backslash at the line end continues the list, after LF as well as CRLF, and the blanks
    // that begin the next line are skipped. This row brings its own line end, which is why
    // valueForms() adds one only where it is missing.
    QTest::newRow("wrapped hex") << QByteArray("\"W\"=hex:00,01,02,\\\n  03,04,\\\r\n\t05\n") << "W"
                                 << int(RegBinary) << QByteArray("\0\1\2\3\4\5", 6);
    // The short escape in the name is ended by the quote and the one in the data by the next
    // backslash. For ß four digits are needed, because the e after it is a hex digit too.
    QTest::newRow("escaped name") << QByteArray(R"("Spieltyp \xdc"="Gr\xf6\x00dfe")") << QString::fromUtf16(u"Spieltyp Ü")
                                  << int(RegSz) << utf16("Größe");
    QTest::newRow("text after string ignored") << QByteArray(R"("S"="v" junk)") << "S" << int(RegSz) << utf16("v");
}

void TestHive::valueForms()
{
    QFETCH(QByteArray, lines);
    QFETCH(QString, name);
    QFETCH(int, type);
    QFETCH(QByteArray, data);
    const QByteArray file = kHeader + "\n[K]\n" + lines + (lines.endsWith('\n') ? "" : "\n");
    const Hive h = parseOk(file);
    const QList<Value> values = h.values({"K"});
    QCOMPARE(values.size(), 1);
    QCOMPARE(values[0].name, name);
    QCOMPARE(values[0].type, std::uint32_t(type));
    QCOMPARE(values[0].data, data);
    // The odd spellings in the table must come back as they stood, not in the form that
    // formatValue() would choose.
    QCOMPARE(h.toBytes(), file);
}

// The reverse direction: the one spelling that is written for a value. The expected line has no
// line end; for wrapped data it holds the inner ones.
void TestHive::formatValueLine_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("dword") << "IpTimeout" << int(RegDword) << QByteArray("\x58\x1b\0\0", 4)
                           << QByteArray(R"("IpTimeout"=dword:00001b58)");
    QTest::newRow("string") << "GAMEPATH" << int(RegSz) << utf16(R"(C:\Games\ANNO 1503)")
                            << QByteArray(R"("GAMEPATH"="C:\\Games\\ANNO 1503")");
    QTest::newRow("default") << "" << int(RegSz) << utf16("x") << QByteArray(R"(@="x")");
    QTest::newRow("expand") << "P" << int(RegExpandSz) << utf16("%A%") << QByteArray(R"("P"=str(2):"%A%")");
    // Only the final terminator is dropped from the data, because the reader adds it again. The
    // NULs before it belong to the text and are written as \0.
    QTest::newRow("multi keeps inner nuls") << "M" << int(RegMultiSz)
                                            << utf16(QString::fromUtf16(u"a\0b\0", 4))
                                            << QByteArray(R"("M"=str(7):"a\0b\0")");
    // Data that does not end in a terminator cannot use the quoted form, since reading it back
    // would add two bytes. It is written as hex with the type number, and a DWORD that is not four
    // bytes long likewise.
    QTest::newRow("string without nul") << "S" << int(RegSz) << QByteArray("A\0", 2)
                                        << QByteArray(R"("S"=hex(1):41,00)");
    QTest::newRow("short dword") << "D" << int(RegDword) << QByteArray("\1\2") << QByteArray(R"("D"=hex(4):01,02)");
    QTest::newRow("empty binary") << "B" << int(RegBinary) << QByteArray() << QByteArray(R"("B"=hex:)");
    QByteArray bytes;
    for (int i = 0; i < 30; ++i)
        bytes += char(i);
    // The first line takes 23 bytes: 10 characters up to the colon, 69 for the digits and commas,
    // and the backslash make 80. The other 7 bytes follow on a line indented by two blanks.
    QTest::newRow("wrapped") << "Bin" << int(RegBinary) << bytes
                             << QByteArray("\"Bin\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\n"
                                           "  17,18,19,1a,1b,1c,1d");
}

void TestHive::formatValueLine()
{
    QFETCH(QString, name);
    QFETCH(int, type);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, line);
    const Value v{name, std::uint32_t(type), data};
    QCOMPARE(formatValue(v), line);
    // What is written reads back as the same value.
    const Hive h = parseOk(kHeader + "[K]\n" + line + "\n");
    QCOMPARE(h.values({"K"}).size(), 1);
    QCOMPARE(h.values({"K"})[0].type, v.type);
    QCOMPARE(h.values({"K"})[0].data, v.data);
}

// Each row is a file that must be refused as a whole, with the line, counted from 1, where the
// reason lies. One bad value is enough, even if the lines before it are fine.
void TestHive::parseFailure_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("line");

    QTest::newRow("version 3") << QByteArray("WINE REGISTRY Version 3\n[K]\n") << 1;
    QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbfWINE REGISTRY Version 2\n") << 1;
    // The first line must match exactly: a blank at its end is refused just like another version
    // or a byte order mark.
    QTest::newRow("trailing blank on header") << QByteArray("WINE REGISTRY Version 2 \n") << 1;
    QTest::newRow("regedit export") << QByteArray("REGEDIT4\n\n[HKEY_CURRENT_USER\\X]\n") << 1;
    QTest::newRow("unknown arch") << kHeader + "#arch=arm64\n" << 5;
    QTest::newRow("unterminated key") << kHeader + "\n[Software\\\\X 123\n\"a\"=\"b\"\n" << 6;
    QTest::newRow("value before key") << kHeader + "\"a\"=\"b\"\n" << 5;
    QTest::newRow("unterminated name") << kHeader + "[K]\n\"a=\"b\n" << 6;
    QTest::newRow("unterminated string") << kHeader + "[K]\n\"a\"=\"b\n" << 6;
    QTest::newRow("missing =") << kHeader + "[K]\n\"a\" \"b\"\n" << 6;
    QTest::newRow("unknown data form") << kHeader + "[K]\n\"a\"=qword:1\n" << 6;
    QTest::newRow("dword without digits") << kHeader + "[K]\n\"a\"=dword:\n" << 6;
    QTest::newRow("dword too long") << kHeader + "[K]\n\"a\"=dword:123456789\n" << 6;
    QTest::newRow("dword junk") << kHeader + "[K]\n\"a\"=dword:12zz\n" << 6;
    QTest::newRow("hex byte too large") << kHeader + "[K]\n\"a\"=hex:100\n" << 6;
    QTest::newRow("hex junk") << kHeader + "[K]\n\"a\"=hex:01,zz\n" << 6;
    QTest::newRow("hex comment") << kHeader + "[K]\n\"a\"=hex:01 ; note\n" << 6;
    QTest::newRow("hex type unterminated") << kHeader + "[K]\n\"a\"=hex(4:01\n" << 6;
    // The backslash promises another line and the file ends. The line reported is the one where
    // the value begins.
    QTest::newRow("continuation at end") << kHeader + "[K]\n\"a\"=hex:01,\\\n" << 6;
    QTest::newRow("unrecognized") << kHeader + "[K]\n\"a\"=\"b\"\nsomething\n" << 7;
    QTest::newRow("crlf line counted") << QByteArray("WINE REGISTRY Version 2\r\n\r\n[K]\r\n@=\r\n") << 4;
}

void TestHive::parseFailure()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, line);
    ParseError e;
    // A refused file must give no Hive at all, together with a line and a reason for the message.
    QVERIFY(!Hive::parse(bytes, &e));
    QCOMPARE(e.line, line);
    QVERIFY(!e.reason.isEmpty());
}

void TestHive::untouchedRoundTrip_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("header only") << kHeader;
    QTest::newRow("crlf and odd spacing")
        << QByteArray("WINE REGISTRY Version 2\r\n;; c\r\n\r\n#arch=win32\r\n\r\n  [A\\\\B] 17\r\n"
                      "#time=1d\r\n\"x\" = \"y\"\r\n; note\r\n\"h\"=hex:01,\\\r\n   02\r\n");
    // Writing must not add a line end that the file did not have, as long as nothing is appended
    // after it.
    QTest::newRow("no final line end") << kHeader + "\n[K]\n\"a\"=dword:1";
    // Lines beginning with # that the parser has no use for, and types without a form of their
    // own, must survive as bytes.
    QTest::newRow("options and unknown types")
        << kHeader + "\n[Software\\\\Classes] 1\n#time=1dd8cc225e08bb8\n#class=\"c\"\n#link\n"
                     "\"SymbolicLinkValue\"=hex(6):5c,00\n#unknown option\n\"Q\"=hex(b):01,02,03,04,05,06,07,08\n";
}

void TestHive::untouchedRoundTrip()
{
    QFETCH(QByteArray, bytes);
    QCOMPARE(parseOk(bytes).toBytes(), bytes);
}

// Only the middle section is edited, so the parts before and after it must come back byte for
// byte. Their str(7), hex(0) and old times would show a section that was written anew.
void TestHive::editKeepsOtherBytes()
{
    const QByteArray before = "WINE REGISTRY Version 2\r\n"
                              ";; All keys relative to REGISTRY\\\\User\\\\S-1-5-21-0-0-0-1000\r\n"
                              "\r\n"
                              "#arch=win32\r\n"
                              "\r\n"
                              "[First] 1600000000\r\n"
                              "#time=1d68a2e6b0c1a00\r\n"
                              "\"keep\"=str(7):\"a\\0b\\0\"\r\n";
    const QByteArray middle = "\r\n"
                              "[Target] 1600000000\r\n"
                              "#time=1d68a2e6b0c1a00\r\n"
                              "#class=\"cls\"\r\n"
                              "\"Zeta\"=hex(b):01,00,00,00,00,00,00,00\r\n"
                              "\"Alpha\"=\"old\"\r\n"
                              "\"Bin\"=hex:00,\\\r\n  01\r\n"
                              "; trailing comment\r\n";
    const QByteArray after = "\r\n"
                             "[Last] 1600000000\r\n"
                             "\"x\"=hex(0):\r\n";
    Hive h = parseOk(before + middle + after);
    // Key and value names are matched without regard to case. The line is replaced where it stands
    // and keeps the spelling Alpha from the file.
    h.setValue({"TARGET"}, dwordValue("ALPHA", 7), kNow);
    h.setValue({"target"}, stringValue("New", "Ü"), kNow);
    // The value spans two lines and both must go; a leftover continuation line would make the file
    // unreadable. The second call finds nothing and must say so.
    QVERIFY(h.deleteValue({"Target"}, "bin", kNow));
    QVERIFY(!h.deleteValue({"Target"}, "bin", kNow));

    // The new value goes after the last remaining value and before the trailing comment, with CRLF
    // as in the rest of the file. Both times are renewed, while the class line and the untouched
    // value keep their bytes.
    const QByteArray changed = "\r\n"
                               "[Target] 1700000000\r\n"
                               "#time=1da1747c66d0000\r\n"
                               "#class=\"cls\"\r\n"
                               "\"Zeta\"=hex(b):01,00,00,00,00,00,00,00\r\n"
                               "\"Alpha\"=dword:00000007\r\n"
                               "\"New\"=\"\\x00dc\"\r\n"
                               "; trailing comment\r\n";
    QCOMPARE(h.toBytes(), before + changed + after);
    const QList<Value> values = h.values({"Target"});
    QCOMPARE(values.size(), 3);
    QCOMPARE(values[1].name, QString("Alpha"));
    QCOMPARE(values[1].type, std::uint32_t(RegDword));
}

void TestHive::duplicatesMerge()
{
    // Wine merges sections that differ only in case, and a later line of a
    // value name wins; the first spelling stays.
    Hive h = parseOk(kHeader + "\n[Soft\\\\Key]\n\"MixedCase\"=\"1\"\n\"b\"=\"b\"\n"
                               "\n[soft\\\\KEY]\n\"mixedcase\"=\"2\"\n\"c\"=\"c\"\n");
    QList<Value> v = h.values({"SOFT", "key"});
    QCOMPARE(v.size(), 3);
    QCOMPARE(v[0].name, QString("MixedCase"));
    QCOMPARE(v[0].data, utf16("2"));
    // There is no section for this key; it exists because a key below it does. A mere beginning of
    // its name, as in the next line, is not a key.
    QVERIFY(h.hasKey({"soft"}));
    QVERIFY(!h.hasKey({"sof"}));

    // The value stands in two sections here. After the edit one line must be left, since a later
    // duplicate still holding "2" would win over the new text when the file is read again.
    h.setValue({"soft", "key"}, stringValue("MIXEDCASE", "3"), kNow);
    const Hive back = parseOk(h.toBytes());
    v = back.values({"Soft", "Key"});
    QCOMPARE(v.size(), 3);
    QCOMPARE(v[0].name, QString("MixedCase"));
    QCOMPARE(v[0].data, utf16("3"));
    QVERIFY(!h.toBytes().contains("\"mixedcase\""));
}

// A single section for the deepest key is enough, and the keys above it exist through its path.
// Brackets in the name are escaped, or the first closing one would end the key name on reading.
void TestHive::newKeySection()
{
    Hive h = Hive::fresh("REGISTRY\\User\\S-1-5-21-0-0-0-1000", "win64");
    QVERIFY(!h.hasKey({"Software"}));
    h.createKey({"Software", "Wendmoor", "Keel[1]"}, kNow);
    QVERIFY(h.hasKey({"software"}));
    QVERIFY(h.hasKey({"Software", "wendmoor", "keel[1]"}));
    QCOMPARE(h.toBytes(), kHeader + "\n[Software\\\\Wendmoor\\\\Keel\\[1\\]] 1700000000\n#time=1da1747c66d0000\n");
    const Hive back = parseOk(h.toBytes());
    QVERIFY(back.hasKey({"Software", "Wendmoor", "Keel[1]"}));
    QCOMPARE(back.arch(), QString("win64"));
}

// The last line must get its line end before anything is appended, or the new value would run into
// it. The section had no #time line, so one is inserted, and the old number 1 gives way to the new
// time.
void TestHive::appendAfterLastLineWithoutLineEnd()
{
    Hive h = parseOk(kHeader + "\n[K] 1\n\"a\"=dword:1");
    h.setValue({"K"}, dwordValue("b", 2), kNow);
    h.createKey({"L"}, kNow);
    QCOMPARE(h.toBytes(), kHeader + "\n[K] 1700000000\n#time=1da1747c66d0000\n\"a\"=dword:1\n\"b\"=dword:00000002\n"
                                    "\n[L] 1700000000\n#time=1da1747c66d0000\n");
}

// After a write the hive takes the written bytes as its own: what it gives
// (bytes, values, edits after it) stays the same, also where a line without
// its line end got one and for a fresh hive, and again after more edits.
void TestHive::adoptWrittenBytes_data()
{
    QTest::addColumn<QByteArray>("file"); // empty: a fresh hive
    QTest::newRow("last line without its line end") << kHeader + "\n[K] 1\n\"a\"=dword:1";
    QTest::newRow("hex over lines, CRLF")
        << QByteArray(kHeader + "\n[K] 1\n\"h\"=hex:01,02,\\\n  03\n;c\n").replace("\n", "\r\n");
    QTest::newRow("fresh") << QByteArray();
}

void TestHive::adoptWrittenBytes()
{
    QFETCH(QByteArray, file);
    Hive h = file.isEmpty() ? Hive::fresh("REGISTRY\\User", "win64") : parseOk(file);
    // The first round edits the parsed or fresh hive, the later ones edit a hive that has adopted
    // its own output. Positions that adopt() got wrong would spoil the bytes or values of the next
    // round.
    for (int round = 0; round < 3; ++round) {
        h.setValue({"K"}, dwordValue("b", round), kNow);
        h.createKey({"L", QString::number(round)}, kNow);
        h.setValue({"L", QString::number(round)}, stringValue("s", "t\u00e4xt"), kNow);
        const QByteArray bytes = h.toBytes();
        // Taken before adopting, so that the same lookups can be compared across it.
        const QList<Value> before = h.values({"K"});
        h.adopt(QByteArray(bytes)); // a copy of its own, as read from disk
        QCOMPARE(h.toBytes(), bytes);
        const QList<Value> after = h.values({"K"});
        QCOMPARE(after.size(), before.size());
        for (qsizetype i = 0; i < after.size(); ++i) {
            QCOMPARE(after[i].name, before[i].name);
            QCOMPARE(after[i].data, before[i].data);
        }
        // The key created in this round is looked up in other letter case, so it must be found
        // through the adopted bytes as well.
        QCOMPARE(h.value({"l", QString::number(round)}, "S")->data, stringValue("s", "t\u00e4xt").data);
        // The adopted bytes parse to the same file.
        const Hive reread = parseOk(bytes);
        // Parsing from scratch is the independent check: a hive that is merely consistent with
        // itself would not pass it.
        QCOMPARE(reread.toBytes(), bytes);
    }
}

// Lookups go through an index; every edit must show in the next lookup,
// and a copy made before an edit keeps what it saw.
void TestHive::lookupsFollowEdits()
{
    Hive h = parseOk(kHeader + "\n[A\\\\B] 1\n\"x\"=\"1\"\n\"y\"=dword:2\n");
    QCOMPARE(h.values({"a", "b"}).size(), 2);
    // The copy is made after a first lookup, so whatever that lookup prepared must not let later
    // edits show through in the copy.
    const Hive before = h;

    h.setValue({"A", "B"}, stringValue("X", "neu"), kNow);
    h.setValue({"A", "B"}, dwordValue("z", 3), kNow);
    QCOMPARE(h.value({"A", "B"}, "x")->data, stringValue("x", "neu").data);
    QCOMPARE(h.value({"a", "b"}, "Z")->data, dwordValue("z", 3).data);
    QVERIFY(h.deleteValue({"A", "B"}, "Y", kNow));
    QVERIFY(!h.value({"A", "B"}, "y"));
    QStringList names;
    for (const Value &v : h.values({"A", "B"}))
        names << v.name;
    QCOMPARE(names, QStringList({"x", "z"}));
    // Asked before the key exists, so that an earlier "no" must not outlast the createKey() below
    // it.
    QVERIFY(!h.hasKey({"A", "C", "D"}));
    h.createKey({"A", "C", "D"}, kNow);
    QVERIFY(h.hasKey({"a", "c"}));
    QVERIFY(h.hasKey({"A", "C", "d"}));

    QCOMPARE(before.value({"A", "B"}, "x")->data, stringValue("x", "1").data);
    QVERIFY(before.value({"A", "B"}, "y"));
    QVERIFY(!before.value({"A", "B"}, "z"));
    QVERIFY(!before.hasKey({"A", "C"}));
}

void TestHive::keysAboveAndBeside_data()
{
    QTest::addColumn<QStringList>("path");
    QTest::addColumn<bool>("exists");
    // Names beside one another that sort between a key and the keys below
    // it in plain order ('!' and NUL before '\\'), and one that only begins
    // like another.
    QTest::newRow("root") << QStringList() << true;
    // In plain order of the folded paths, the names with NUL and '!' come between "a" and "a\b\c".
    // The entry right after "a" is therefore not below it, and a search that looked no further
    // would miss the key.
    QTest::newRow("above a section") << QStringList{"a"} << true;
    QTest::newRow("above, other case") << QStringList{"A", "b"} << true;
    QTest::newRow("the section") << QStringList{"A", "B", "C"} << true;
    QTest::newRow("below the section") << QStringList{"A", "B", "C", "D"} << false;
    QTest::newRow("beside") << QStringList{"A", "C"} << false;
    QTest::newRow("name with '!'") << QStringList{"A!"} << true;
    QTest::newRow("name with NUL") << QStringList{QString::fromUtf16(u"A\0x", 3)} << true;
    QTest::newRow("part of a name with NUL") << QStringList{QString::fromUtf16(u"A\0", 2)} << false;
    QTest::newRow("longer name") << QStringList{"AB"} << true;
    QTest::newRow("only begins like one") << QStringList{"ABC"} << false;
    // Empty elements are skipped, so this is the path A\B.
    QTest::newRow("empty elements") << QStringList{"", "A", "", "B", ""} << true;
    QTest::newRow("last in order") << QStringList{"z"} << true;
    // Sorts after all sections, so the search ends with no entry left to look at.
    QTest::newRow("past the last") << QStringList{"zz"} << false;
}

void TestHive::keysAboveAndBeside()
{
    QFETCH(QStringList, path);
    QFETCH(bool, exists);
    const Hive h = parseOk(kHeader + "\n[A!] 1\n\n[A\\\\B\\\\C] 1\n\n[A\\0x] 1\n\n[AB] 1\n\n[Z] 1\n");
    QCOMPARE(h.hasKey(path), exists);
}

void TestHive::keyLines_data()
{
    QTest::addColumn<QByteArray>("line"); // its content, without the line end
    QTest::addColumn<QStringList>("key");
    QTest::addColumn<QString>("folded"); // readKeyLine()'s path; "-": no closing "]"
    QTest::addColumn<int>("match");      // KeyMatch against `key`

    const QStringList game{"Software", "Max-Design", "ANNO1503"};
    // The match tells where the line's key lies as seen from the given key: the same, below it, or
    // neither. A key above it counts as No.
    const int no = int(KeyMatch::No), equal = int(KeyMatch::Equal), below = int(KeyMatch::Below);
    QTest::newRow("as Wine writes it") << QByteArray("[Software\\\\Max-Design\\\\ANNO1503] 1797359337") << game
                                       << "software\\max-design\\anno1503" << equal;
    QTest::newRow("other letter case in the key")
        << QByteArray("[Software\\\\Max-Design\\\\ANNO1503]") << QStringList{"SOFTWARE", "max-design", "Anno1503"}
        << "software\\max-design\\anno1503" << equal;
    QTest::newRow("other letter case in the file") << QByteArray("[SOFTWARE\\\\max-design\\\\anno1503] 1") << game
                                                   << "software\\max-design\\anno1503" << equal;
    QTest::newRow("blanks before the bracket") << QByteArray(" \t\v[Software\\\\Max-Design\\\\ANNO1503] 1") << game
                                               << "software\\max-design\\anno1503" << equal;
    QTest::newRow("a key below") << QByteArray("[Software\\\\Max-Design\\\\ANNO1503\\\\Maps] 1") << game
                                 << "software\\max-design\\anno1503\\maps" << below;
    QTest::newRow("the key above") << QByteArray("[Software\\\\Max-Design] 1") << game << "software\\max-design"
                                   << no;
    QTest::newRow("a name that only begins like it") << QByteArray("[Software\\\\Max-Design\\\\ANNO15030] 1") << game
                                                     << "software\\max-design\\anno15030" << no;
    QTest::newRow("a name that begins like the line's")
        << QByteArray("[Software\\\\Max-Design\\\\ANNO150] 1") << game << "software\\max-design\\anno150" << no;
    QTest::newRow("another key") << QByteArray("[Software\\\\Classes\\\\.txt] 1") << game << "software\\classes\\.txt"
                                 << no;
    // The escape ends after the four digits 0031, the character 1, and 503 follows as text. The
    // octal row gets the same 1 from 061.
    QTest::newRow("a name in escapes") << QByteArray("[Software\\\\Max-Design\\\\ANNO\\x0031503] 1") << game
                                       << "software\\max-design\\anno1503" << equal;
    QTest::newRow("an octal escape") << QByteArray("[Software\\\\Max-Design\\\\ANNO\\061503]") << game
                                     << "software\\max-design\\anno1503" << equal;
    QTest::newRow("an escaped bracket") << QByteArray("[Soft\\]ware] 1") << QStringList{"Soft]ware"} << "soft]ware"
                                        << equal;
    // Folding does not turn ß into ss, so these are two different names.
    QTest::newRow("non-ASCII in escapes") << QByteArray("[Software\\\\Gr\\x00d6\\x00dfe] 1")
                                          << QStringList{"Software", "gröSSe"} << QString::fromUtf8("software\\größe")
                                          << no;
    QTest::newRow("non-ASCII in escapes, same name") << QByteArray("[Software\\\\Gr\\x00d6\\x00dfe] 1")
                                                     << QStringList{"Software", "GRÖßE"}
                                                     << QString::fromUtf8("software\\größe") << equal;
    QTest::newRow("non-ASCII in UTF-8") << QByteArray("[Software\\\\Gr\xc3\xb6\xc3\x9f" "e\\\\Sub] 1")
                                        << QStringList{"software", "GRÖßE"}
                                        << QString::fromUtf8("software\\größe\\sub") << below;
    QTest::newRow("a trailing separator") << QByteArray("[Software\\\\Max-Design\\\\ANNO1503\\\\] 1") << game
                                          << "software\\max-design\\anno1503" << equal;
    QTest::newRow("empty elements") << QByteArray("[\\\\Software\\\\\\\\Max-Design\\\\ANNO1503] 1") << game
                                    << "software\\max-design\\anno1503" << equal;
    QTest::newRow("empty elements in the key") << QByteArray("[Software\\\\Max-Design\\\\ANNO1503] 1")
                                               << QStringList{"", "Software", "", "Max-Design", "ANNO1503", ""}
                                               << "software\\max-design\\anno1503" << equal;
    // With the empty path as the key, a named key lies below it and the empty key equals it.
    QTest::newRow("the root, a key") << QByteArray("[Software] 1") << QStringList() << "software" << below;
    QTest::newRow("the root, the empty key") << QByteArray("[] 1") << QStringList() << "" << equal;
    QTest::newRow("an empty key") << QByteArray("[] 1") << game << "" << no;
    QTest::newRow("no closing bracket") << QByteArray("[Software\\\\Max-Design\\\\ANNO1503 1") << game << "-" << no;
    QTest::newRow("an escape at the end") << QByteArray("[Software\\\\Max-Design\\\\ANNO1503\\") << game << "-" << no;
    // The root would match nearly anything, so a line without its closing bracket has to be
    // refused before the comparison.
    QTest::newRow("no closing bracket, the root") << QByteArray("[Software") << QStringList() << "-" << no;
}

// The key line as the parser reads it, and the quick match on it that the
// scan of a large file uses: its answer is the one that the full reading of
// the line gives.
void TestHive::keyLines()
{
    QFETCH(QByteArray, line);
    QFETCH(QStringList, key);
    QFETCH(QString, folded);
    QFETCH(int, match);
    const qsizetype bracket = line.indexOf('[');
    // Filled beforehand so that a path that was never written shows up, also in the rows that
    // expect an empty one.
    QString path = QStringLiteral("unchanged");
    const qsizetype end = readKeyLine(line, bracket, &path);
    if (folded == u"-") {
        QCOMPARE(end, qsizetype(-1));
    } else {
        QCOMPARE(path, folded);
        // The last bracket is the closing one in these rows, even where the name holds an escaped
        // one, since only a number may follow it.
        QCOMPARE(end, line.lastIndexOf(']') + 1);
        // The parser's own reading: the hive has the key the line names.
        const Hive h = parseOk(kHeader + line + "\n");
        QVERIFY(h.hasKey(folded.split(u'\\')));
    }
    // The target is folded once and in UTF-8, because matchKeyLine() gets the bytes of the line
    // and not a decoded path.
    const QByteArray target = foldPath(key).toUtf8();
    QCOMPARE(int(matchKeyLine(line, bracket, target)), match);
    // The full reading compared as a path gives the same.
    KeyMatch full = KeyMatch::No;
    // Stays No when the line has no closing bracket. The separator added in the second case keeps
    // ANNO15030 from counting as a key below ANNO1503, and an empty target takes in the named
    // keys.
    if (end >= 0 && path.toUtf8() == target)
        full = KeyMatch::Equal;
    else if (end >= 0 && (target.isEmpty() || path.startsWith(QString::fromUtf8(target) + u'\\')))
        full = KeyMatch::Below;
    QCOMPARE(int(full), match);
}

// Needs no display, as the main function creates only a QCoreApplication. The moc output is
// included below because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestHive)
#include "tst_hive.moc"
