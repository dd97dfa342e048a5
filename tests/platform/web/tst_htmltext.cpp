/*
 * Feeds raw page bytes to the functions that turn them into text and compares the result with what
 * a browser would show. The slots work in pairs: the one ending in _data fills a table, and its
 * partner runs once for each row, fetching the columns by name. A row holds the bytes, mostly with
 * the charset the HTTP header would give (empty for none), and the text or encoding expected. The
 * rows share no state, so they can be added or moved freely, but a column's name and type must
 * agree with its QFETCH.
 */
#include "platform/web/htmltext.h"
#include "platform/web/pagefetcher.h"

#include <QTest>

using namespace keelstart;

// QtTest finds the private slots through the meta-object, which is why the class needs Q_OBJECT
// and the moc include at the end. Slots ending in _data are not run as tests themselves.
class TestHtmlText : public QObject
{
    Q_OBJECT

private slots:
    void innerText_data();
    void innerText();
    void plainText_data();
    void plainText();
    void metaCharset_data();
    void metaCharset();
    void utf16BadUnit_data();
    void utf16BadUnit();
};

void TestHtmlText::innerText_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QByteArray>("charset");
    QTest::addColumn<bool>("hasBody");
    QTest::addColumn<QString>("text");

    // Shared by rows whose bytes differ: the last letter is c3 a9 in UTF-8 and e9 in Latin-1, and
    // both must decode to this one string.
    const QString cafe = QStringLiteral("Caf\u00e9");

    QTest::newRow("echo page")
        << QByteArray("<html><head><title>IP</title></head>"
                      "<body><p>Your IP: 84.12.3.4</p></body></html>")
        << QByteArray() << true << QStringLiteral("Your IP: 84.12.3.4");
    // Without any tag the parser still has to imply a body, so a server that sends just an address
    // as HTML gives a usable document.
    QTest::newRow("bare text gets a body")
        << QByteArray("Your IP: 84.12.3.4") << QByteArray() << true
        << QStringLiteral("Your IP: 84.12.3.4");
    QTest::newRow("title and head skipped")
        << QByteArray("<html><head><title>1.1.1.1</title><meta name=x content=2.2.2.2></head>"
                      "<body>B</body></html>")
        << QByteArray() << true << QStringLiteral("B");
    QTest::newRow("script skipped")
        << QByteArray("<body><script>var ip = '1.1.1.1';</script>84.12.3.4</body>")
        << QByteArray() << true << QStringLiteral("84.12.3.4");
    QTest::newRow("style skipped")
        << QByteArray("<body><style>p { margin: 1.1.1.1 }</style>84.12.3.4</body>")
        << QByteArray() << true << QStringLiteral("84.12.3.4");
    // The second comment is empty and ends at once, so the x behind it is text again and joins the
    // address without a space.
    QTest::newRow("comment skipped")
        << QByteArray("<body><!-- 1.1.1.1 -->84.12.3.4<!---->x</body>") << QByteArray()
        << true << QStringLiteral("84.12.3.4x");
    QTest::newRow("noscript skipped")
        << QByteArray("<body><noscript>1.1.1.1</noscript>84.12.3.4</body>") << QByteArray()
        << true << QStringLiteral("84.12.3.4");
    QTest::newRow("template skipped")
        << QByteArray("<body><template><p>1.1.1.1</p></template>84.12.3.4</body>")
        << QByteArray() << true << QStringLiteral("84.12.3.4");
    QTest::newRow("hidden attribute skipped")
        << QByteArray("<body><div hidden>1.1.1.1</div><span>84.12.3.4</span></body>")
        << QByteArray() << true << QStringLiteral("84.12.3.4");
    // Inline elements add neither space nor break: 8, 4, .12., 3 and .4 join into one address.
    QTest::newRow("address split by tags")
        << QByteArray("<body>8<b>4</b>.12.<i>3</i>.4</body>") << QByteArray() << true
        << QStringLiteral("84.12.3.4");
    // The no-break space stays U+00A0 and is not collapsed. Both the decimal 46 and the
    // hexadecimal 2e stand for a full stop. The decoded angle brackets are text, since references
    // are resolved after the tags have been told apart.
    QTest::newRow("entities")
        << QByteArray("<body>a&nbsp;b &amp; 84&#46;12&#x2e;3.4 &lt;x&gt;</body>")
        << QByteArray() << true << QStringLiteral("a\u00a0b & 84.12.3.4 <x>");
    // A run of white space counts as one space even when a tag splits it, as before and inside the
    // b element here; at the start and end of the text it is dropped.
    QTest::newRow("whitespace collapsed")
        << QByteArray("<body>\n  Your \n\t IP:   <b> 84.12.3.4 </b>  \n</body>") << QByteArray()
        << true << QStringLiteral("Your IP: 84.12.3.4");
    QTest::newRow("space across inline elements kept once")
        << QByteArray("<body><span>a </span> <span> b</span></body>") << QByteArray() << true
        << QStringLiteral("a b");
    // A block asks for a line break at each edge, and neighbouring requests merge: the end of the
    // first div and the start of the second give one newline, not two.
    QTest::newRow("divs on their own lines")
        << QByteArray("<body>x<div>a</div><div> b </div>y</body>") << QByteArray() << true
        << QStringLiteral("x\na\nb\ny");
    // A paragraph asks for two newlines at its edges. The end of one and the start of the next
    // merge to two, not four, and the white space between them adds nothing.
    QTest::newRow("paragraphs separated by a blank line")
        << QByteArray("<body><p>a</p>\n<p>b</p></body>") << QByteArray() << true
        << QStringLiteral("a\n\nb");
    // Unlike the breaks around blocks, br newlines add up: two in a row leave a blank line. Spaces
    // next to a br are dropped.
    QTest::newRow("br breaks the line")
        << QByteArray("<body>a <br> b<br><br>c</body>") << QByteArray() << true
        << QStringLiteral("a\nb\n\nc");
    QTest::newRow("headings and lists")
        << QByteArray("<body><h1>IP</h1><ul><li>84.12.3.4</li><li>1.2.3.4</li></ul>x</body>")
        << QByteArray() << true << QStringLiteral("IP\n84.12.3.4\n1.2.3.4\nx");
    // A tab stands between cells and a newline between rows, with neither after the last one.
    QTest::newRow("table rows and cells")
        << QByteArray("<body><table><tr><td>IP</td><td>84.12.3.4</td></tr>"
                      "<tr><th>b</th></tr></table></body>")
        << QByteArray() << true << QStringLiteral("IP\t84.12.3.4\nb");
    // The newline right after the pre start tag belongs to the markup and is dropped; the one
    // before " x" in the result is the block's own break. CR LF becomes a single newline, while
    // the spaces stay.
    QTest::newRow("pre keeps whitespace")
        << QByteArray("<body>a<pre>\n x  y\r\n  z</pre>b</body>") << QByteArray() << true
        << QStringLiteral("a\n x  y\n  z\nb");
    QTest::newRow("default is utf-8")
        << QByteArray("<body>Caf\xc3\xa9</body>") << QByteArray() << true << cafe;
    // In UTF-8, e9 opens a three-byte sequence, but a space follows. Only the e9 is replaced; the
    // space and the address must not be swallowed with it.
    QTest::newRow("unlabelled latin1 read as utf-8")
        << QByteArray("<body>Caf\xe9 84.12.3.4</body>") << QByteArray() << true
        << QStringLiteral("Caf\ufffd 84.12.3.4");
    QTest::newRow("latin1 from the header")
        << QByteArray("<body>Caf\xe9</body>") << QByteArray("ISO-8859-1") << true << cafe;
    QTest::newRow("quoted header charset")
        << QByteArray("<body>Caf\xe9</body>") << QByteArray("\"iso-8859-1\"") << true << cafe;
    // Byte 80 is a control character in real ISO-8859-1 and the euro sign in windows-1252, so this
    // byte shows which table is used.
    QTest::newRow("latin1 label means windows-1252")
        << QByteArray("<body>\x80 5</body>") << QByteArray("iso-8859-1") << true
        << QStringLiteral("\u20ac 5");
    QTest::newRow("latin1 from meta charset")
        << QByteArray("<html><head><meta charset=\"iso-8859-1\"></head><body>Caf\xe9</body>")
        << QByteArray() << true << cafe;
    QTest::newRow("latin1 from meta http-equiv")
        << QByteArray("<head><meta http-equiv=Content-Type content='text/html; "
                      "charset=ISO-8859-1'></head><body>Caf\xe9</body>")
        << QByteArray() << true << cafe;
    // The bytes are valid only in the header's charset: had the meta won, the e9 would come out as
    // U+FFFD.
    QTest::newRow("header wins over meta")
        << QByteArray("<head><meta charset=utf-8></head><body>Caf\xe9</body>")
        << QByteArray("iso-8859-1") << true << cafe;
    // The reverse case: read by the meta's charset, c3 a9 would become two characters instead of
    // one.
    QTest::newRow("header utf-8 wins over latin1 meta")
        << QByteArray("<head><meta charset=iso-8859-1></head><body>Caf\xc3\xa9</body>")
        << QByteArray("utf-8") << true << cafe;
    // A label that names no known encoding counts as absent, so the search goes on to the next
    // source.
    QTest::newRow("unknown header charset falls to meta")
        << QByteArray("<head><meta charset=iso-8859-1></head><body>Caf\xe9</body>")
        << QByteArray("x-no-such-charset") << true << cafe;
    // Together with the rows above this fixes the order of the sources: byte order mark, header,
    // meta, then UTF-8. The mark itself does not appear in the text.
    QTest::newRow("byte order mark wins over header")
        << QByteArray("\xef\xbb\xbf<body>Caf\xc3\xa9</body>") << QByteArray("iso-8859-1")
        << true << cafe;
    // The length of 12 is given because the data contains zero bytes, at which a plain literal
    // would end: two for the mark and two for each of five characters. The literal is split before
    // the 4 because \04 would be read as one octal escape.
    QTest::newRow("utf-16 with byte order mark")
        << QByteArray("\xff\xfe<\0b\0>\0" "8\0" "4\0", 12) << QByteArray() << true
        << QStringLiteral("84");

    // The parser stops at 256 levels unless told otherwise, and a walk by
    // recursion runs out of stack long before a megabyte of tags ends.
    const auto nested = [](int depth, bool closed) {
        // The address stands after the nested part and "deep" at its innermost point, so a parser
        // that gives up on the depth loses at least one of them.
        return "<html><body>" + QByteArray("<b>").repeated(depth) + "deep"
            + (closed ? QByteArray("</b>").repeated(depth) : QByteArray())
            + " Your IP: 84.12.3.4</body></html>";
    };
    QTest::newRow("nested past the parser's limit") << nested(300, true) << QByteArray() << true
                                                    << QStringLiteral("deep Your IP: 84.12.3.4");
    QTest::newRow("nested 100000 deep") << nested(100000, true) << QByteArray() << true
                                        << QStringLiteral("deep Your IP: 84.12.3.4");
    QTest::newRow("nested 100000 deep, never closed")
        << nested(100000, false) << QByteArray() << true
        << QStringLiteral("deep Your IP: 84.12.3.4");
    // The 5000 end tags ask for one newline between them and the paragraph asks for two; the
    // larger request wins, which leaves one blank line.
    QTest::newRow("nested blocks")
        << "<body>" + QByteArray("<div>").repeated(5000) + "a" + QByteArray("</div>").repeated(5000)
               + "<p>84.12.3.4</p></body>"
        << QByteArray() << true << QStringLiteral("a\n\n84.12.3.4");

    // A page in a multi-byte charset with one byte that is no character in
    // it: the byte becomes U+FFFD and the address after it survives.
    QTest::newRow("shift_jis, invalid byte before the address")
        << QByteArray("<body>\x82\xa0 \x81 84.12.3.4</body>") << QByteArray("Shift_JIS") << true
        << QStringLiteral("\u3042 \ufffd 84.12.3.4");
    // The bad byte touches the address: a decoder that took it as the first half of a pair would
    // eat the 8. The literal is split because a hex escape takes in every hex digit that follows.
    QTest::newRow("euc-kr, invalid byte before the address")
        << QByteArray("<body>\xb0\xa1 \xff" "84.12.3.4</body>") << QByteArray("EUC-KR") << true
        << QStringLiteral("\uac00 \ufffd84.12.3.4");
    // The second byte of the character, 40, is also the ASCII @, so it must be read as part of the
    // pair. The charset has to be found in the raw bytes before any decoding.
    QTest::newRow("big5 from meta, invalid byte before the address")
        << QByteArray("<meta charset=big5><body>\xa4\x40 \xff 84.12.3.4</body>") << QByteArray()
        << true << QStringLiteral("\u4e00 \ufffd 84.12.3.4");

    // Pages that make a parser search its whole stack of open elements for
    // each tag: the text, the address after them included, comes out whole.
    const QByteArray divs = QByteArray("<div>").repeated(100000);
    const QByteArray fill = QByteArray("</x>").repeated(100000);
    // A search of the full stack for each end tag would take 100000 times 100000 steps. An end tag
    // that matches nothing adds no break, so the text stays on one line.
    QTest::newRow("100000 open, then unmatched end tags")
        << "<html><body>" + divs + "a" + fill + "84.12.3.4" << QByteArray() << true
        << QStringLiteral("a84.12.3.4");
    // The address starts a new line because the divs opened inside the span end together with it.
    QTest::newRow("100000 open above a span, then its end tags")
        << "<html><body><span>" + divs + "a" + QByteArray("</span>").repeated(50000) + "84.12.3.4"
        << QByteArray() << true << QStringLiteral("a\n84.12.3.4");
    // A further body start tag opens no element and makes no break, however many come.
    QTest::newRow("100000 open, then body tags")
        << "<html><body>" + divs + "a" + QByteArray("<body>").repeated(50000) + "84.12.3.4"
        << QByteArray() << true << QStringLiteral("a84.12.3.4");
    QByteArray attributes = "<html><body><p";
    // The names a0 to a99999 all differ, so comparing each new name with all earlier ones would
    // take quadratic time.
    for (int i = 0; i < 100000; ++i)
        attributes += " a" + QByteArray::number(i);
    QTest::newRow("100000 attributes on one element")
        << attributes + ">84.12.3.4</p>" << QByteArray() << true << QStringLiteral("84.12.3.4");
    // The same name comes 1000 times before "hidden": repeats must not keep a later attribute from
    // being seen.
    QTest::newRow("hidden among many attributes")
        << "<body><div " + QByteArray("a ").repeated(1000) + "hidden>1.1.1.1</div>84.12.3.4"
        << QByteArray() << true << QStringLiteral("84.12.3.4");

    // What a browser does with markup that is not closed as it should be.
    QTest::newRow("text after an unclosed head goes to the body")
        << QByteArray("<html><head><title>1.1.1.1</title>Your IP: 84.12.3.4") << QByteArray()
        << true << QStringLiteral("Your IP: 84.12.3.4");
    QTest::newRow("body implied after head content")
        << QByteArray("<meta charset=utf-8><div>84.12.3.4</div>") << QByteArray() << true
        << QStringLiteral("84.12.3.4");
    QTest::newRow("body start closes the head")
        << QByteArray("<head><title>t</title><body>84.12.3.4") << QByteArray() << true
        << QStringLiteral("84.12.3.4");
    // Each cell or row start tag closes what is open before it, so the text equals that of the
    // fully closed table above.
    QTest::newRow("cells closed by the next cell")
        << QByteArray("<table><tr><td>IP<td>84.12.3.4<tr><td>b</table>") << QByteArray() << true
        << QStringLiteral("IP\t84.12.3.4\nb");
    // Inside a script only its own end tag counts, in any letter case and with a space before the
    // bracket; the b end tag and the p in the string are script text.
    QTest::newRow("script text is no markup")
        << QByteArray("<body><script>if (a</b) x = '<p>1.1.1.1';</SCRIPT >84.12.3.4</body>")
        << QByteArray() << true << QStringLiteral("84.12.3.4");
    QTest::newRow("unclosed script hides the rest")
        << QByteArray("<body>a<script>1.1.1.1") << QByteArray() << true << QStringLiteral("a");
    QTest::newRow("unclosed comment hides the rest")
        << QByteArray("<body>a<!-- 1.1.1.1") << QByteArray() << true << QStringLiteral("a");
    // A bracket followed by a space or a digit opens no tag, and an unknown entity stays as
    // written. Hexadecimal 110000 is one past the last code point and 0 is not allowed, so both
    // become U+FFFD; 65 gives A even without its semicolon.
    QTest::newRow("lone angle brackets and ampersands are text")
        << QByteArray("<body>a < b && c <3 d&e; &#x110000; &#0; &#65</body>") << QByteArray()
        << true << QStringLiteral("a < b && c <3 d&e; \ufffd \ufffd A");
    QTest::newRow("end tag of an element never opened is ignored")
        << QByteArray("<body><div hidden>1.1.1.1</span></p></div>84.12.3.4</body>")
        << QByteArray() << true << QStringLiteral("84.12.3.4");
    QTest::newRow("xmp keeps its markup as text")
        << QByteArray("<body><xmp><b>84.12.3.4</b></xmp></body>") << QByteArray() << true
        << QStringLiteral("<b>84.12.3.4</b>");
    QTest::newRow("text after the body's end is shown")
        << QByteArray("<body>a</body> 84.12.3.4</html> b") << QByteArray() << true
        << QStringLiteral("a 84.12.3.4 b");

    // From here on hasBody separates a page without any body from one whose body is empty, since
    // the text is empty in both cases.
    QTest::newRow("empty response has no body") << QByteArray() << QByteArray() << false
                                                << QString();
    QTest::newRow("only whitespace has no body") << QByteArray(" \r\n ") << QByteArray()
                                                 << false << QString();
    QTest::newRow("frameset has no body")
        << QByteArray("<html><head><title>1.1.1.1</title></head>"
                      "<frameset><frame src=\"/ip\"></frameset></html>")
        << QByteArray() << false << QString();
    QTest::newRow("empty body element")
        << QByteArray("<html><body></body></html>") << QByteArray() << true << QString();
}

// QCOMPARE leaves the function when it fails, so a row with a wrong hasBody does not report its
// text. A null QString equals an empty one, so either passes where no text is expected.
void TestHtmlText::innerText()
{
    QFETCH(QByteArray, html);
    QFETCH(QByteArray, charset);
    QFETCH(bool, hasBody);
    QFETCH(QString, text);

    const HtmlDocument document = htmlDocumentFrom(html, charset);
    QCOMPARE(document.hasBody, hasBody);
    QCOMPARE(document.innerText, text);
}

// Plain text is decoded but not parsed: tags, entities and spaces stay as they are. Just the line
// ends are unified and a byte order mark is removed.
void TestHtmlText::plainText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("charset");
    QTest::addColumn<QString>("innerText");

    QTest::newRow("address") << QByteArray("84.12.3.4\n") << QByteArray()
                             << QStringLiteral("84.12.3.4\n");
    QTest::newRow("markup stays text")
        << QByteArray("<b>84.12.3.4</b> &amp;") << QByteArray()
        << QStringLiteral("<b>84.12.3.4</b> &amp;");
    // CR LF is one line end, not two, and a lone CR counts as one as well.
    QTest::newRow("line ends and spaces kept")
        << QByteArray("a  b\r\nc\rd") << QByteArray() << QStringLiteral("a  b\nc\nd");
    QTest::newRow("latin1 charset") << QByteArray("Caf\xe9") << QByteArray("ISO-8859-1")
                                    << QStringLiteral("Caf\u00e9");
    QTest::newRow("invalid utf-8 replaced")
        << QByteArray("Caf\xe9 1.2.3.4") << QByteArray("utf-8")
        << QStringLiteral("Caf\ufffd 1.2.3.4");
    QTest::newRow("byte order mark dropped") << QByteArray("\xef\xbb\xbfx") << QByteArray()
                                             << QStringLiteral("x");
    QTest::newRow("empty") << QByteArray() << QByteArray() << QString();
}

void TestHtmlText::plainText()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, charset);
    QFETCH(QString, innerText);

    const HtmlDocument document = plainTextDocumentFrom(text, charset);
    // Holds for the empty row too, whereas an empty HTML response has no body.
    QVERIFY(document.hasBody);
    QCOMPARE(document.innerText, innerText);
}

// The result is the encoding's own name, not the label as written, so koi8-r gives KOI8-R. An
// empty result means that no usable charset was found.
void TestHtmlText::metaCharset_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QByteArray>("encoding");

    QTest::newRow("charset attribute") << QByteArray("<meta charset=koi8-r>")
                                       << QByteArray("KOI8-R");
    QTest::newRow("upper-case tag, quoted") << QByteArray("<HEAD><META CHARSET='UTF-8'>")
                                            << QByteArray("UTF-8");
    // The content attribute comes before http-equiv, so a tag can be judged only after all its
    // attributes have been read.
    QTest::newRow("http-equiv")
        << QByteArray("<meta content=\"text/html; charset=koi8-r\" http-equiv=\"content-type\">")
        << QByteArray("KOI8-R");
    QTest::newRow("content without http-equiv ignored")
        << QByteArray("<meta content=\"text/html; charset=koi8-r\">") << QByteArray();
    QTest::newRow("meta in a comment ignored")
        << QByteArray("<!-- <meta charset=koi8-r> --><p>") << QByteArray();
    // The scan has to step over quoted attribute values whole, or it would take this text for a
    // tag.
    QTest::newRow("meta in an attribute ignored")
        << QByteArray("<a title=\"<meta charset=koi8-r>\">") << QByteArray();
    // A meta tag that can be read as single bytes cannot stand in a UTF-16 page, so the label
    // cannot be true.
    QTest::newRow("utf-16 in meta means utf-8") << QByteArray("<meta charset=utf-16le>")
                                                << QByteArray("UTF-8");
    QTest::newRow("unknown charset") << QByteArray("<meta charset=x-no-such-charset>")
                                     << QByteArray();
    QTest::newRow("suffix not passed to iconv") << QByteArray("<meta charset=koi8-r//TRANSLIT>")
                                                << QByteArray();
    // The padding puts the tag at offset 1024, the first byte past the part that is searched.
    QTest::newRow("beyond the first 1024 bytes")
        << QByteArray(1024, ' ') + "<meta charset=koi8-r>" << QByteArray();
    QTest::newRow("unterminated tag") << QByteArray("<meta charset=\"koi8-r") << QByteArray();
}

void TestHtmlText::metaCharset()
{
    QFETCH(QByteArray, html);
    QFETCH(QByteArray, encoding);

    // The namespace must be written out: inside the class the plain name finds the slot
    // metaCharset, which hides the function.
    QCOMPARE(keelstart::metaCharset(html), encoding);
}

// UTF-16 with one unit that is no character (a surrogate without its
// partner) before the address: that unit becomes one U+FFFD and the rest is
// read in step, whether the byte order comes from a byte order mark or the
// header's charset, for HTML and plain text alike.
void TestHtmlText::utf16BadUnit_data()
{
    QTest::addColumn<bool>("html");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("charset");
    QTest::addColumn<QString>("text");

    struct Bad
    {
        const char *name;
        char16_t unit;
    };
    // One unit from each half of the surrogate range. Both stand between spaces, so neither can
    // find a partner.
    const Bad bads[] = {{"high surrogate alone", 0xd83d}, {"low surrogate alone", 0xdc00}};
    // The four loops make 16 rows: two formats, two byte orders, two sources of the order and two
    // bad units.
    for (const bool html : {true, false}) {
        for (const bool bigEndian : {false, true}) {
            for (const bool bom : {true, false}) {
                for (const Bad &bad : bads) {
                    const QString before = html ? QStringLiteral("<body>Caf\u00e9 ") : QStringLiteral("Caf\u00e9 ");
                    // The character after the bad unit is a correct surrogate pair, so the decoder
                    // must still join pairs once it has replaced a lone half.
                    const QString after = html ? QStringLiteral(" IP \U0001F600 84.12.3.4</body>")
                                               : QStringLiteral(" IP \U0001F600 84.12.3.4");
                    QByteArray bytes;
                    // Appends one unit in the chosen order: d83d becomes d8 3d in big-endian and
                    // 3d d8 in little-endian. The explicit length of 1 keeps the zero byte that
                    // every ASCII character has.
                    const auto put = [&](char16_t u) {
                        const char hi = char(u >> 8), lo = char(u & 0xff);
                        bytes += bigEndian ? QByteArray{&hi, 1} + QByteArray{&lo, 1} : QByteArray{&lo, 1} + QByteArray{&hi, 1};
                    };
                    // Written like any other unit, the mark comes out as fe ff or ff fe, which is
                    // how a reader learns the byte order.
                    if (bom)
                        put(0xfeff);
                    for (const QChar c : before)
                        put(c.unicode());
                    put(bad.unit);
                    for (const QChar c : after)
                        put(c.unicode());
                    // With a mark the header charset stays empty, so the mark is the only source
                    // of the byte order. The two labels differ in letter case, which must not
                    // matter.
                    const QByteArray charset = bom ? QByteArray() : bigEndian ? "UTF-16BE" : "utf-16le";
                    QTest::addRow("%s, %s, %s, %s", html ? "html" : "plain", bigEndian ? "BE" : "LE",
                                  bom ? "byte order mark" : "charset header", bad.name)
                        << html << bytes << charset
                        << QStringLiteral("Caf\u00e9 \ufffd IP \U0001F600 84.12.3.4");
                }
            }
        }
    }
    // Without a byte order mark "utf-16" is little-endian, as in browsers;
    // an odd byte at the end is one more U+FFFD.
    QTest::newRow("plain, utf-16 label, odd byte at the end")
        << false << QByteArray("8\0" "4\0" ".\0" "1\0" "2\0" ".\0" "3\0" ".\0" "4\0" "x", 19) << QByteArray("utf-16")
        << QStringLiteral("84.12.3.4\ufffd");
    // Two bytes of mark, nine characters of two bytes and the lone d83d make 22. The decoder is
    // still waiting for the second half when the input ends and must then give U+FFFD rather than
    // drop it.
    QTest::newRow("html, high surrogate at the very end")
        << true << QByteArray("\xff\xfe" "8\0" "4\0" ".\0" "1\0" "2\0" ".\0" "3\0" ".\0" "4\0" "\x3d\xd8", 22)
        << QByteArray() << QStringLiteral("84.12.3.4\ufffd");
}

void TestHtmlText::utf16BadUnit()
{
    QFETCH(bool, html);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, charset);
    QFETCH(QString, text);

    const HtmlDocument document = html ? htmlDocumentFrom(bytes, charset) : plainTextDocumentFrom(bytes, charset);
    QVERIFY(document.hasBody);
    QCOMPARE(document.innerText, text);
}

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestHtmlText)
#include "tst_htmltext.moc"
