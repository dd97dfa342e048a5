/*
 * Turns the text of a registry hive into sections and items and back, answers lookups and edits
 * single keys and values. parse() keeps the bytes of each physical line beside their decoded form
 * and toBytes() joins those bytes again, so an unedited hive comes out byte for byte. Lookups go
 * through an index built on demand; the editing methods drop it first, then regenerate the lines
 * they change and restamp the section through touch(). Names are compared only in folded form, so
 * parser, index and editors must all fold through foldName().
 */
#include "hive.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace keelstart::hive {

namespace {

const QByteArray kMagic = "WINE REGISTRY Version 2";
// FILETIME of 1970-01-01 00:00 UTC, in 100 ns units since 1601.
constexpr std::uint64_t kEpochFiletime = 116444736000000000ULL;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

qsizetype skipSpace(const QByteArray &s, qsizetype i)
{
    // Returns s.size() when only blanks are left, so callers must check the bound before they read
    // s[result].
    while (i < s.size() && isSpace(s[i]))
        ++i;
    return i;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A physical line without "\n" and one "\r" before it, as Wine's reader sees it.
QByteArray content(const QByteArray &raw)
{
    // Only one "\r" goes, and only before a "\n": "a\r\r\n" gives "a\r", and a last line "a\r"
    // without "\n" stays whole.
    qsizetype n = raw.size();
    if (n > 0 && raw[n - 1] == '\n') {
        --n;
        if (n > 0 && raw[n - 1] == '\r')
            --n;
    }
    return raw.left(n);
}

// Decodes one UTF-8 sequence at `i`; an invalid byte is dropped, as Wine does.
qsizetype decodeUtf8(const QByteArray &s, qsizetype i, QString *out)
{
    // Needs i < s.size(). Each failure returns i + 1, not i + len: only the lead byte is dropped
    // and the bytes after it are looked at afresh. Example: e2 82 ac starts with cp = 2, becomes
    // 0x82 after the second byte and 0x20ac after the third.
    const auto lead = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        len = 2, cp = lead & 0x1f, min = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        len = 3, cp = lead & 0x0f, min = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return i + 1;
    }
    if (i + len > s.size())
        return i + 1;
    for (int k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xc0) != 0x80)
            return i + 1;
        cp = (cp << 6) | (c & 0x3f);
    }
    // `min` rejects overlong forms, such as e0 80 80, which would otherwise decode to 0.
    // Surrogates and values above 0x10ffff are no characters and are dropped too.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return i + 1;
    if (cp >= 0x10000) {
        const QChar pair[2] = {QChar::highSurrogate(cp), QChar::lowSurrogate(cp)};
        out->append(pair, 2);
    } else {
        out->append(QChar(char16_t(cp)));
    }
    return i + len;
}

QByteArray toUtf16Le(const QString &text)
{
    QByteArray out(text.size() * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        qToLittleEndian<quint16>(text[i].unicode(), out.data() + 2 * i);
    return out;
}

QString fromUtf16Le(const QByteArray &data)
{
    QString out(data.size() / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < out.size(); ++i)
        out[i] = QChar(qFromLittleEndian<quint16>(data.constData() + 2 * i));
    return out;
}

QByteArray timeLine(const QDateTime &now, const QByteArray &eol)
{
    // The low half is padded to eight digits because the two halves are joined as text; a lost
    // zero would shift the high half. At the Unix epoch the halves are 19db1de and d53e8000,
    // giving "#time=19db1ded53e8000".
    const std::uint64_t ft = std::uint64_t(now.toMSecsSinceEpoch()) * 10000 + kEpochFiletime;
    return "#time=" + QByteArray::number(quint32(ft >> 32), 16)
           + QByteArray::number(quint32(ft), 16).rightJustified(8, '0') + eol;
}

bool isOption(const QByteArray &raw)
{
    const QByteArray line = content(raw);
    const qsizetype p = skipSpace(line, 0);
    return p < line.size() && line[p] == '#';
}

} // namespace

Value stringValue(const QString &name, const QString &text, std::uint32_t type)
{
    // The terminator counts as data: "ab" becomes the six bytes 61 00 62 00 00 00. formatLines()
    // relies on it to choose the quoted form.
    return Value{name, type, toUtf16Le(text) + QByteArray(2, '\0')};
}

Value dwordValue(const QString &name, std::uint32_t value)
{
    QByteArray data(4, Qt::Uninitialized);
    qToLittleEndian<quint32>(value, data.data());
    return Value{name, RegDword, data};
}

qsizetype unescape(const QByteArray &line, qsizetype pos, char end, QString *out)
{
    // Collected apart from `*out`, which is written only when the delimiter is found; after -1 the
    // caller's string is unchanged.
    QString text;
    const qsizetype n = line.size();
    text.reserve(n - pos);
    qsizetype i = pos;
    while (i < n) {
        const char c = line[i];
        // Tested before the backslash, so only a bare delimiter ends the text. An escaped one is
        // consumed by the switch below: a\"b" yields a"b and the index after the last quote.
        if (c == end) {
            *out = text;
            return i + 1;
        }
        if (c != '\\') {
            if (static_cast<unsigned char>(c) < 0x80)
                text += QLatin1Char(c), ++i;
            else
                i = decodeUtf8(line, i, &text);
            continue;
        }
        if (++i >= n)
            return -1;
        const char e = line[i];
        switch (e) {
        case 'a': text += QChar(7), ++i; break;
        case 'b': text += QChar(8), ++i; break;
        case 't': text += QChar(9), ++i; break;
        case 'n': text += QChar(10), ++i; break;
        case 'v': text += QChar(11), ++i; break;
        case 'f': text += QChar(12), ++i; break;
        case 'r': text += QChar(13), ++i; break;
        case 'e': text += QChar(27), ++i; break;
        case 'x': {
            ++i;
            // Greedy: up to four hex digits, whatever follows.
            char16_t v = 0;
            int k = 0;
            for (; k < 4 && i < n && hexDigit(line[i]) >= 0; ++k, ++i)
                v = char16_t(v * 16 + hexDigit(line[i]));
            // "\x" with no hex digit after it stands for a plain "x"; k tells that case from
            // "\x0", which is a real zero unit.
            text += k ? QChar(v) : QChar(u'x');
            break;
        }
        case '0': case '1': case '2': case '3':
        case '4': case '5': case '6': case '7': {
            char16_t v = 0;
            // At most three octal digits: "\1012" is "A" (octal 101) followed by the character
            // "2".
            for (int k = 0; k < 3 && i < n && line[i] >= '0' && line[i] <= '7'; ++k, ++i)
                v = char16_t(v * 8 + (line[i] - '0'));
            text += QChar(v);
            break;
        }
        default:
            if (static_cast<unsigned char>(e) < 0x80)
                text += QLatin1Char(e), ++i;
            else
                i = decodeUtf8(line, i, &text);
        }
    }
    return -1;
}

QByteArray escape(const QString &text, const char *specials)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        // Needed for octal escapes only; 0 at the end of the text is no digit, so the last
        // character gets no padding.
        const char16_t next = i + 1 < text.size() ? text[i + 1].unicode() : 0;
        if (u > 127) {
            // Always four digits: the reader takes up to four, greedily.
            out += "\\x" + QByteArray::number(u, 16).rightJustified(4, '0');
        } else if (u < 32) {
            static const char named[] = "\a\b\t\n\v\f\r\x1b";
            static const char letters[] = "abtnvfre";
            // The test of u matters: strchr() also finds the terminating NUL, so a zero unit would
            // match past the last named escape. Zero is written in octal instead.
            const char *hit = u ? std::strchr(named, char(u)) : nullptr;
            if (hit) {
                out += '\\';
                out += letters[hit - named];
            } else {
                QByteArray oct = QByteArray::number(u, 8);
                // Unpadded, a following octal digit would be read as part of the escape. Unit 1
                // before "2" is written \0012, which reads back as 1 and "2"; before "a", the
                // short \1 is enough.
                if (next >= u'0' && next <= u'7')
                    oct = oct.rightJustified(3, '0');
                out += '\\' + oct;
            }
        } else if (u == u'\\' || std::strchr(specials, char(u))) {
            out += '\\';
            out += char(u);
        } else {
            out += char(u);
        }
    }
    return out;
}

// Picks the most readable form that parse() turns back into the same type and bytes. The quoted
// and dword forms apply only when the data has exactly the shape the parser would produce; other
// data falls through to hex with its type number, so a RegSz value of odd length becomes
// "hex(1):".
static QByteArray formatLines(const Value &v, const QByteArray &eol)
{
    QByteArray out = v.name.isEmpty() ? QByteArray("@=") : '"' + escape(v.name, "\"") + "\"=";
    const QByteArray &d = v.data;
    const qsizetype n = d.size();
    const bool text = v.type == RegSz || v.type == RegExpandSz || v.type == RegMultiSz;
    if (text && n >= 2 && n % 2 == 0 && d[n - 1] == 0 && d[n - 2] == 0) {
        if (v.type == RegExpandSz)
            out += "str(2):";
        else if (v.type == RegMultiSz)
            out += "str(7):";
        // Only the final NUL unit is cut, because the parser adds one back. The units a, 0, b, 0,
        // 0 of a RegMultiSz value become str(7):"a\0b\0", with the inner NULs as octal escapes.
        return out + '"' + escape(fromUtf16Le(d.left(n - 2)), "\"") + '"';
    }
    if (v.type == RegDword && n == 4)
        return out + "dword:"
               + QByteArray::number(qFromLittleEndian<quint32>(d.constData()), 16).rightJustified(8, '0');
    out += v.type == RegBinary ? QByteArray("hex:") : "hex(" + QByteArray::number(v.type, 16) + "):";
    // Wine wraps after a comma once the line passes 76 characters.
    qsizetype count = out.size();
    // `count` is the width of the current line. After "a"=hex: (8 characters) each byte and comma
    // add 3, so the line wraps after byte 23, at 77; later lines start at 2 and hold 25 bytes. The
    // last byte gets neither comma nor backslash, as a backslash there would make the parser ask
    // for another line.
    for (qsizetype i = 0; i < n; ++i) {
        out += QByteArray::number(static_cast<unsigned char>(d[i]), 16).rightJustified(2, '0');
        count += 2;
        if (i < n - 1) {
            out += ',';
            if (++count > 76) {
                out += "\\" + eol + "  ";
                count = 2;
            }
        }
    }
    return out;
}

QByteArray formatValue(const Value &value)
{
    return formatLines(value, "\n");
}

QString foldName(const QString &name)
{
    // Names are mostly ASCII, many already in lower case: those are shared,
    // not copied.
    const qsizetype n = name.size();
    const QChar *in = name.constData();
    qsizetype i = 0;
    // Stops at the first unit that may need folding. What lies before it is already in folded
    // form, so the second loop goes on from the same `i`.
    while (i < n && in[i].unicode() < 0x80 && !(in[i] >= u'A' && in[i] <= u'Z'))
        ++i;
    if (i == n)
        return name;
    QString out = name;
    QChar *d = out.data();
    for (; i < n; ++i) {
        const char16_t u = d[i].unicode();
        if (u < 0x80)
            d[i] = (u >= u'A' && u <= u'Z') ? QChar(char16_t(u + 32)) : d[i];
        else
            d[i] = d[i].toLower();
    }
    return out;
}

// The key name of a section line, folded, with empty elements dropped (as
// Wine's loader drops them), without a string per element: a key thousands
// of levels deep is one string.
static QString foldKeyName(const QString &name)
{
    QString folded = foldName(name);
    QChar *d = folded.data();
    qsizetype out = 0;
    for (qsizetype i = 0; i < folded.size(); ++i) {
        if (d[i] == u'\\' && (out == 0 || d[out - 1] == u'\\'))
            continue;
        d[out++] = d[i];
    }
    if (out > 0 && d[out - 1] == u'\\')
        --out;
    folded.truncate(out);
    return folded;
}

QString Hive::foldPath(const QStringList &path)
{
    // As foldKeyName() does for the file's key lines: empty elements dropped.
    qsizetype size = 0;
    // An upper bound, one separator per element. Folding works unit by unit, so folding the
    // elements singly and joining them gives the same string as folding the joined path, which is
    // what makes it comparable with a section's `folded`.
    for (const QString &element : path)
        size += element.size() + 1;
    QString folded;
    folded.reserve(size);
    for (const QString &element : path) {
        if (element.isEmpty())
            continue;
        if (!folded.isEmpty())
            folded += u'\\';
        folded += foldName(element);
    }
    return folded;
}

Hive Hive::fresh(const QString &relativeTo, const QString &arch)
{
    Hive h;
    // With no extra specials only backslashes, control characters and non-ASCII units are escaped,
    // so the comment stays on one line whatever `relativeTo` holds.
    h.m_head = kMagic + "\n;; All keys relative to " + escape(relativeTo, "") + "\n\n";
    if (!arch.isEmpty())
        h.m_head += "#arch=" + arch.toLatin1() + "\n";
    h.m_arch = arch;
    return h;
}

std::optional<Hive> Hive::parse(const QByteArray &bytes, ParseError *error)
{
    QList<QByteArray> raws;
    // Each piece keeps its "\n"; only the last may lack one. These pieces become the `raw` bytes
    // that toBytes() writes back.
    for (qsizetype start = 0; start < bytes.size();) {
        qsizetype nl = bytes.indexOf('\n', start);
        const qsizetype end = nl < 0 ? bytes.size() : nl + 1;
        raws << bytes.mid(start, end - start);
        start = end;
    }
    auto fail = [error](qsizetype index, const QString &reason) -> std::optional<Hive> {
        if (error)
            *error = ParseError{int(index + 1), reason};
        return std::nullopt;
    };
    if (raws.isEmpty() || content(raws[0]) != kMagic)
        return fail(0, QStringLiteral("the first line is not \"%1\"").arg(QLatin1String(kMagic)));

    Hive h;
    // Taken from the first line alone and used only for generated lines. In a file with mixed line
    // ends, the lines read keep their own.
    h.m_eol = raws[0].endsWith("\r\n") ? QByteArray("\r\n") : QByteArray("\n");
    h.m_head = raws[0];
    qsizetype current = -1; // index of the section being read
    for (qsizetype li = 1; li < raws.size(); ++li) {
        const QByteArray line = content(raws[li]);
        const qsizetype p = skipSpace(line, 0);
        const char c = p < line.size() ? line[p] : '\0';
        if (c == '[') {
            QString path;
            const qsizetype end = unescape(line, p + 1, ']', &path);
            if (end < 0)
                return fail(li, QStringLiteral("the key name has no closing \"]\""));
            Section s;
            // From "[" through "]", without the indentation before it or the text after it, so
            // touch() can put a new time behind it. [Software\\Wine] 1234 leaves [Software\\Wine].
            s.bracket = line.mid(p, end - p);
            s.header = raws[li];
            s.folded = foldKeyName(path);
            // A repeated key gets a section of its own here, so the file's layout survives;
            // index() merges such sections for lookups.
            h.m_sections.append(std::move(s));
            current = h.m_sections.size() - 1;
        } else if (c == '@' || c == '"') {
            if (current < 0)
                return fail(li, QStringLiteral("a value comes before the first key"));
            Item item;
            item.raw = raws[li];
            item.isValue = true;
            Value &v = item.value;
            // For "@" this is already the place after the name, and v.name stays empty. `i` always
            // counts in `line`, not in `data`, so the error checks and later skips share one
            // position.
            qsizetype i = p + 1;
            if (c == '"' && (i = unescape(line, i, '"', &v.name)) < 0)
                return fail(li, QStringLiteral("the value name has no closing quote"));
            i = skipSpace(line, i);
            if (i >= line.size() || line[i] != '=')
                return fail(li, QStringLiteral("\"=\" is missing after the value name"));
            i = skipSpace(line, i + 1);
            const QByteArray data = line.mid(i);
            bool isString = true;
            if (data.startsWith('"'))
                v.type = RegSz, i += 1;
            else if (data.startsWith("str:\""))
                v.type = RegSz, i += 5;
            else if (data.startsWith("str(2):\""))
                v.type = RegExpandSz, i += 8;
            else if (data.startsWith("str(7):\""))
                v.type = RegMultiSz, i += 8;
            else
                isString = false;
            if (isString) {
                // Text after the closing quote is ignored, as by Wine.
                QString text;
                if (unescape(line, i, '"', &text) < 0)
                    return fail(li, QStringLiteral("the string has no closing quote"));
                v.data = toUtf16Le(text) + QByteArray(2, '\0');
            } else if (data.startsWith("dword:")) {
                i = skipSpace(line, i + 6);
                quint32 dw = 0;
                int digits = 0;
                for (; i < line.size() && hexDigit(line[i]) >= 0; ++i, ++digits)
                    dw = dw * 16 + quint32(hexDigit(line[i]));
                // The digit count also catches overflow: `dw` merely wraps while a ninth digit is
                // read, and the value is then refused. Unlike after a string, text behind the
                // digits is an error.
                if (digits < 1 || digits > 8 || skipSpace(line, i) != line.size())
                    return fail(li, QStringLiteral("the dword is not 1 to 8 hex digits"));
                v = dwordValue(v.name, dw);
            } else if (data.startsWith("hex:") || data.startsWith("hex(")) {
                if (data[3] == ':') {
                    v.type = RegBinary;
                    i += 4;
                } else {
                    i += 4;
                    std::uint32_t type = 0;
                    int digits = 0;
                    for (; i < line.size() && hexDigit(line[i]) >= 0; ++i, ++digits)
                        type = type * 16 + std::uint32_t(hexDigit(line[i]));
                    if (digits < 1 || digits > 8 || !line.mid(i).startsWith("):"))
                        return fail(li, QStringLiteral("the type in \"hex(...)\" is not valid"));
                    v.type = type;
                    i += 2;
                }
                // One value may span several physical lines. `cur` is the line being read, `i` the
                // position in it: "hex:01,02,\" followed by "  03" gives the bytes 01 02 03.
                // Commas between bytes are optional, and a line that ends without a backslash ends
                // the value.
                QByteArray cur = line;
                for (;;) {
                    i = skipSpace(cur, i);
                    while (i < cur.size() && hexDigit(cur[i]) >= 0) {
                        unsigned byte = 0;
                        for (; i < cur.size() && hexDigit(cur[i]) >= 0; ++i) {
                            byte = byte * 16 + unsigned(hexDigit(cur[i]));
                            // Checked after each digit, so `byte` cannot overflow however long the
                            // run of digits is; "001" passes as 1.
                            if (byte > 0xff)
                                return fail(li, QStringLiteral("a hex byte is larger than ff"));
                        }
                        v.data += char(byte);
                        i = skipSpace(cur, i);
                        if (i < cur.size() && cur[i] == ',')
                            i = skipSpace(cur, i + 1);
                    }
                    if (i >= cur.size())
                        break;
                    if (cur[i] != '\\' || skipSpace(cur, i + 1) != cur.size())
                        return fail(li, QStringLiteral("unexpected text in hex data"));
                    // Advances the outer loop's own counter, so the continuation is not read again
                    // as a line of its own. At the end of the file the error is reported for the
                    // last existing line.
                    if (++li >= raws.size())
                        return fail(li - 1, QStringLiteral("the hex data goes on past the end of the file"));
                    // The item owns all its physical lines; otherwise toBytes() would lose the
                    // continuation.
                    item.raw += raws[li];
                    cur = content(raws[li]);
                    i = 0;
                }
            } else {
                return fail(li, QStringLiteral("the data has an unknown form"));
            }
            item.folded = foldName(v.name);
            h.m_sections[current].items.append(std::move(item));
        } else if (c == '#' && current >= 0) {
            // Key options (#time, #class, #link, unknown ones): kept as they are.
            h.m_sections[current].items.append(rawItem(raws[li]));
        } else if (c == '#' || c == ';' || c == '\0') {
            // Reached only before the first key, since the branch above takes every "#" line
            // inside a section. The word must match exactly: even a trailing blank makes it
            // unknown.
            if (c == '#' && line.mid(p).startsWith("#arch=")) {
                const QByteArray arch = line.mid(p + 6);
                if (arch != "win32" && arch != "win64")
                    return fail(li, QStringLiteral("unknown architecture \"%1\"").arg(QString::fromUtf8(arch)));
                h.m_arch = QString::fromLatin1(arch);
            }
            // Blank and comment lines belong to the section above them, including the blank line
            // in front of the next key.
            if (current >= 0)
                h.m_sections[current].items.append(rawItem(raws[li]));
            else
                h.m_head += raws[li];
        } else {
            return fail(li, QStringLiteral("the line is neither a key, a value, an option nor a comment"));
        }
    }
    return h;
}

QByteArray Hive::toBytes() const
{
    QByteArray out = m_head;
    auto put = [&](const QByteArray &piece) {
        if (piece.isEmpty())
            return;
        // Only the file's last line may lack its line end; something follows it now.
        if (!out.isEmpty() && !out.endsWith('\n'))
            out += m_eol;
        out += piece;
    };
    for (const Section &s : m_sections) {
        // Empty for sections that were read: their blank lines are items of the section before or
        // part of the head.
        put(s.lead);
        put(s.header);
        for (const Item &item : s.items)
            put(item.raw);
    }
    return out;
}

namespace {

// The order of the index's paths: unit by unit, '\\' before every other.
bool pathLess(const QString &a, const QString &b)
{
    const qsizetype n = std::min(a.size(), b.size());
    const QChar *x = a.constData();
    const QChar *y = b.constData();
    for (qsizetype i = 0; i < n; ++i) {
        if (x[i] != y[i]) {
            // In plain code unit order "soft-1" would come between "soft" and "soft\wine", since
            // "-" is below the backslash. Rank 0 for the backslash keeps descendants next to their
            // key, and the + 1 keeps a zero unit from tying with it.
            const auto rank = [](QChar c) { return c == u'\\' ? 0 : int(c.unicode()) + 1; };
            return rank(x[i]) < rank(y[i]);
        }
    }
    return a.size() < b.size();
}

} // namespace

bool Hive::Index::exists(const QString &folded) const
{
    if (folded.isEmpty())
        return true; // the root
    // Must use the comparison the paths were sorted with. With only "software\wine" present,
    // "software" finds it and sees a backslash at position 8, so the key exists; "soft" finds the
    // same path but sees "w" at position 4, so it does not.
    const auto it = std::lower_bound(paths.cbegin(), paths.cend(), folded, pathLess);
    return it != paths.cend() && it->startsWith(folded)
           && (it->size() == folded.size() || it->at(folded.size()) == u'\\');
}

const Hive::Index &Hive::index() const
{
    if (m_index)
        return *m_index;
    auto index = std::make_shared<Index>();
    index->paths.reserve(m_sections.size());
    for (const Section &s : m_sections) {
        // The root has no entry among the paths, as exists() answers for it directly; its values
        // are still indexed under the empty path.
        if (!s.folded.isEmpty())
            index->paths.append(s.folded);
        // The key's number, looked up at the section's first value and reused for the rest. A
        // section without values gets no number, and values() returns an empty list for it.
        qsizetype no = -1;
        for (const Item &item : s.items) {
            if (!item.isValue)
                continue;
            if (no < 0) {
                const auto found = index->keyNo.constFind(s.folded);
                if (found != index->keyNo.cend()) {
                    no = *found;
                } else {
                    no = index->values.size();
                    index->keyNo.insert(s.folded, no);
                    index->values.append(QList<Value>());
                }
            }
            QList<Value> &values = index->values[no];
            const std::pair<qsizetype, QString> key(no, item.folded);
            const auto at = index->at.constFind(key);
            if (at == index->at.cend()) {
                // Must come before the append: the size at this point is the position the new
                // value is about to take.
                index->at.insert(key, values.size());
                values.append(item.value);
            } else {
                // A later line of the same name wins, as in Wine's loader.
                Value &v = values[*at];
                v.type = item.value.type;
                v.data = item.value.data;
            }
        }
    }
    // Sorting comes first because std::unique() removes only neighbouring duplicates, which
    // repeated sections of one key become only then.
    std::sort(index->paths.begin(), index->paths.end(), pathLess);
    index->paths.erase(std::unique(index->paths.begin(), index->paths.end()), index->paths.end());
    m_index = std::move(index);
    return *m_index;
}

bool Hive::hasKey(const QStringList &path) const
{
    return index().exists(foldPath(path));
}

QList<Value> Hive::values(const QStringList &path) const
{
    // The reference holds until the next edit resets the index, so what leaves these lookups is
    // returned by value.
    const Index &idx = index();
    const auto no = idx.keyNo.constFind(foldPath(path));
    return no == idx.keyNo.cend() ? QList<Value>() : idx.values.at(*no);
}

std::optional<Value> Hive::value(const QStringList &path, const QString &name) const
{
    const Index &idx = index();
    const auto no = idx.keyNo.constFind(foldPath(path));
    if (no == idx.keyNo.cend())
        return std::nullopt;
    // The key number is part of the lookup, so equal value names under different keys stay apart.
    // An empty name asks for the default value.
    const auto at = idx.at.constFind(std::pair<qsizetype, QString>(*no, foldName(name)));
    if (at == idx.at.cend())
        return std::nullopt;
    return idx.values.at(*no).at(*at);
}

void Hive::touch(Section &s, const QDateTime &now)
{
    // Built from `bracket`, so indentation and any other text after the "]" are not carried over.
    // The index holds neither the header nor the "#time" line; restamping alone leaves it valid.
    s.header = s.bracket + ' ' + QByteArray::number(now.toSecsSinceEpoch()) + m_eol;
    for (Item &item : s.items) {
        if (!item.isValue && content(item.raw).trimmed().startsWith("#time=")) {
            item.raw = timeLine(now, m_eol);
            return;
        }
    }
    // Only when the section has no "#time" line. It goes first, directly below the header, and
    // moves every item index up by one.
    s.items.prepend(rawItem(timeLine(now, m_eol)));
}

Hive::Section &Hive::newSection(const QStringList &path, const QDateTime &now)
{
    changed();
    QList<QByteArray> elements;
    // Brackets are escaped so that a "]" in a name does not end the key early. The elements A and
    // b]c give [A\\b\]c], which unescape() reads back as A\b]c.
    for (const QString &e : path)
        elements << escape(e, "[]");
    Section s;
    s.lead = m_eol;
    s.bracket = '[' + elements.join("\\\\") + ']';
    s.folded = foldPath(path);
    touch(s, now);
    m_sections.append(s);
    // Refers into `m_sections` and is good only until another section is added.
    return m_sections.last();
}

void Hive::createKey(const QStringList &path, const QDateTime &now)
{
    // Does not look for an existing section; a second one for the same path would be merged with
    // the first by index().
    newSection(path, now);
}

void Hive::setValue(const QStringList &path, const Value &value, const QDateTime &now)
{
    // Called before the loop, where the local flag of the same name hides the method.
    changed();
    const QString f = foldPath(path);
    const QString fn = foldName(value.name);
    // Holds across all sections of the key: the first match anywhere is rewritten, and each later
    // one is removed. A leftover duplicate would win over the new data at the next read, as the
    // last line of a name counts.
    bool done = false;
    qsizetype last = -1;
    for (qsizetype si = 0; si < m_sections.size(); ++si) {
        Section &s = m_sections[si];
        if (s.folded != f)
            continue;
        last = si;
        bool changed = false;
        for (qsizetype ii = 0; ii < s.items.size();) {
            Item &item = s.items[ii];
            if (!item.isValue || item.folded != fn) {
                ++ii;
            } else if (!done) {
                // The first line of that name takes the data and keeps its spelling.
                item.value = Value{item.value.name, value.type, value.data};
                item.raw = formatLines(item.value, m_eol) + m_eol;
                done = changed = true;
                ++ii;
            } else {
                // `ii` stays, because the next item has moved into this place.
                s.items.removeAt(ii);
                changed = true;
            }
        }
        if (changed)
            touch(s, now);
    }
    if (done)
        return;
    // No section matches also when the key exists only through a deeper one; it then gets its own
    // section at the end of the file.
    Section &s = last >= 0 ? m_sections[last] : newSection(path, now);
    // After the key's last value or option; trailing blank and comment lines
    // stay where they are.
    qsizetype at = 0;
    // With the items "#time", a value and a blank line, `at` ends as 2 and the new value goes
    // before the blank line. Without values or options it stays 0, right below the header.
    for (qsizetype ii = 0; ii < s.items.size(); ++ii) {
        if (s.items[ii].isValue || isOption(s.items[ii].raw))
            at = ii + 1;
    }
    Item item;
    item.isValue = true;
    item.value = value;
    item.folded = fn;
    item.raw = formatLines(value, m_eol) + m_eol;
    s.items.insert(at, item);
    // After the insert, since touch() may prepend a line and `at` would then point one place too
    // early.
    touch(s, now);
}

bool Hive::deleteValue(const QStringList &path, const QString &name, const QDateTime &now)
{
    changed();
    const QString f = foldPath(path);
    const QString fn = foldName(name);
    bool removed = false;
    for (Section &s : m_sections) {
        if (s.folded != f)
            continue;
        const qsizetype before = s.items.size();
        // Removes every line of that name in every section of the key; one left behind would bring
        // the value back with older data. The section itself stays, so the key still exists
        // without values.
        s.items.removeIf([&](const Item &item) { return item.isValue && item.folded == fn; });
        // Only a section that lost a line is restamped, so deleting an absent name leaves the
        // file's bytes as they were.
        if (s.items.size() != before) {
            removed = true;
            touch(s, now);
        }
    }
    return removed;
}

} // namespace keelstart::hive
