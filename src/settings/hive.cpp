#include "hive.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace keelstart::hive {

namespace {

const QByteArray kMagic = "WINE REGISTRY Version 2";
// FILETIME of 1970-01-01 00:00 UTC, in 100 ns units since 1601.
constexpr std::uint64_t kEpochFiletime = 116444736000000000ULL;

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

// A line that is one physical line (an option or a comment) without its line
// end, as lineAt() cuts it.
QByteArray content(const QByteArray &raw)
{
    return raw.left(lineAt(raw, 0).contentEnd);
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

QString foldPath(const QStringList &path)
{
    // As foldKeyName() does for the file's key lines: empty elements dropped.
    qsizetype size = 0;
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

qsizetype readKeyLine(const QByteArray &line, qsizetype bracket, QString *folded)
{
    QString path;
    const qsizetype end = unescape(line, bracket + 1, ']', &path);
    if (end >= 0)
        *folded = foldKeyName(path);
    return end;
}

namespace {

enum class QuickMatch { No, Equal, Unsure };

// The quick way of matchKeyLine(): byte by byte, as far as the line is plain
// ASCII names with "\\" between them. Unsure: another escape, a byte above
// ASCII, an empty element, or the key's path ends where the line's goes on
// after a separator (equal or below); the full way then decides.
QuickMatch quickMatch(const QByteArray &line, qsizetype bracket, const QByteArray &target)
{
    if (target.isEmpty())
        return QuickMatch::Unsure; // the root: every key lies below it
    const char *d = line.constData();
    const qsizetype n = line.size();
    const char *t = target.constData();
    const qsizetype m = target.size();
    qsizetype j = 0;
    bool elementStart = true;
    for (qsizetype i = bracket + 1; i < n; ++i) {
        char c = d[i];
        if (c == ']') {
            if (elementStart)
                return QuickMatch::Unsure;
            return j == m ? QuickMatch::Equal : QuickMatch::No;
        }
        if (c == '\\') {
            if (elementStart || i + 1 >= n || d[i + 1] != '\\')
                return QuickMatch::Unsure;
            if (j == m)
                return QuickMatch::Unsure;
            if (t[j] != '\\')
                return QuickMatch::No;
            ++i;
            ++j;
            elementStart = true;
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80)
            return QuickMatch::Unsure;
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (j >= m || t[j] != c)
            return QuickMatch::No;
        ++j;
        elementStart = false;
    }
    return QuickMatch::No; // no closing "]"
}

} // namespace

KeyMatch matchKeyLine(const QByteArray &line, qsizetype bracket, const QByteArray &folded)
{
    switch (quickMatch(line, bracket, folded)) {
    case QuickMatch::No:
        return KeyMatch::No;
    case QuickMatch::Equal:
        return KeyMatch::Equal;
    case QuickMatch::Unsure:
        break;
    }
    QString path;
    if (readKeyLine(line, bracket, &path) < 0)
        return KeyMatch::No;
    const QByteArray key = path.toUtf8();
    if (key == folded)
        return KeyMatch::Equal;
    if (folded.isEmpty() || (key.startsWith(folded) && key.size() > folded.size() && key[folded.size()] == '\\'))
        return KeyMatch::Below;
    return KeyMatch::No;
}

namespace {

// Bytes of `s` without a copy; valid while `s` lives unchanged.
QByteArray view(const QByteArray &s, qsizetype from, qsizetype to)
{
    return QByteArray::fromRawData(s.constData() + from, to - from);
}

// Reads the value whose first line begins at `at` (its first character that
// is no blank at `p`, '@' or '"'). Returns the offset after its last line
// (continued hex data spans several), or -1 with `reason` and, in `badLine`,
// the line of the failure counted from the first. With `nameOnly` the data
// is only stepped over.
qsizetype readValue(const QByteArray &s, qsizetype at, qsizetype p, Value *v, bool nameOnly, QString *reason,
                    int *badLine)
{
    *badLine = 0;
    const auto fail = [reason](const QString &why) {
        *reason = why;
        return qsizetype(-1);
    };
    Line l = lineAt(s, at);
    const QByteArray line = view(s, l.at, l.contentEnd);
    p -= at;
    const char c = line[p];
    qsizetype i = p + 1;
    v->name.clear();
    if (c == '"' && (i = unescape(line, i, '"', &v->name)) < 0)
        return fail(QStringLiteral("the value name has no closing quote"));
    i = skipSpace(line, i);
    if (i >= line.size() || line[i] != '=')
        return fail(QStringLiteral("\"=\" is missing after the value name"));
    i = skipSpace(line, i + 1);
    const QByteArray data = line.mid(i);
    bool isString = true;
    v->data.clear();
    if (data.startsWith('"'))
        v->type = RegSz, i += 1;
    else if (data.startsWith("str:\""))
        v->type = RegSz, i += 5;
    else if (data.startsWith("str(2):\""))
        v->type = RegExpandSz, i += 8;
    else if (data.startsWith("str(7):\""))
        v->type = RegMultiSz, i += 8;
    else
        isString = false;
    if (isString) {
        // Text after the closing quote is ignored, as by Wine.
        QString text;
        if (unescape(line, i, '"', &text) < 0)
            return fail(QStringLiteral("the string has no closing quote"));
        if (!nameOnly)
            v->data = toUtf16Le(text) + QByteArray(2, '\0');
    } else if (data.startsWith("dword:")) {
        i = skipSpace(line, i + 6);
        quint32 dw = 0;
        int digits = 0;
        for (; i < line.size() && hexDigit(line[i]) >= 0; ++i, ++digits)
            dw = dw * 16 + quint32(hexDigit(line[i]));
        if (digits < 1 || digits > 8 || skipSpace(line, i) != line.size())
            return fail(QStringLiteral("the dword is not 1 to 8 hex digits"));
        if (!nameOnly)
            *v = dwordValue(v->name, dw);
        v->type = RegDword;
    } else if (data.startsWith("hex:") || data.startsWith("hex(")) {
        if (data[3] == ':') {
            v->type = RegBinary;
            i += 4;
        } else {
            i += 4;
            std::uint32_t type = 0;
            int digits = 0;
            for (; i < line.size() && hexDigit(line[i]) >= 0; ++i, ++digits)
                type = type * 16 + std::uint32_t(hexDigit(line[i]));
            if (digits < 1 || digits > 8 || !line.mid(i).startsWith("):"))
                return fail(QStringLiteral("the type in \"hex(...)\" is not valid"));
            v->type = type;
            i += 2;
        }
        QByteArray cur = line;
        for (;;) {
            i = skipSpace(cur, i);
            while (i < cur.size() && hexDigit(cur[i]) >= 0) {
                unsigned byte = 0;
                for (; i < cur.size() && hexDigit(cur[i]) >= 0; ++i) {
                    byte = byte * 16 + unsigned(hexDigit(cur[i]));
                    if (byte > 0xff)
                        return fail(QStringLiteral("a hex byte is larger than ff"));
                }
                if (!nameOnly)
                    v->data += char(byte);
                i = skipSpace(cur, i);
                if (i < cur.size() && cur[i] == ',')
                    i = skipSpace(cur, i + 1);
            }
            if (i >= cur.size())
                break;
            if (cur[i] != '\\' || skipSpace(cur, i + 1) != cur.size())
                return fail(QStringLiteral("unexpected text in hex data"));
            if (l.end >= s.size())
                return fail(QStringLiteral("the hex data goes on past the end of the file"));
            ++*badLine;
            l = lineAt(s, l.end);
            cur = view(s, l.at, l.contentEnd);
            i = 0;
        }
    } else {
        return fail(QStringLiteral("the data has an unknown form"));
    }
    return l.end;
}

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

quint32 mix(quint64 x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return quint32(x);
}

} // namespace

// Not in the anonymous namespace: the index, a member type of Hive, holds them.
namespace detail {

// The size of an open-addressing table that holds `count` entries at most
// three quarters full: a power of two, at least 16.
size_t tableSizeFor(size_t count)
{
    size_t size = 16;
    while (size * 3 < count * 4)
        size *= 2;
    return size;
}

// Folded value names, each kept once however often it occurs, back to back
// in one buffer (one byte a unit for ASCII names, else two), found through
// an open-addressing table of ids: a name costs its bytes and a few words,
// no heap block of its own.
class NameTable
{
public:
    quint32 intern(const QString &name)
    {
        if (tableSizeFor(m_count + 1) > m_table.size())
            rehash(std::max<size_t>(16, m_table.size() * 2));
        const quint32 hash = hashOf(name);
        for (size_t i = hash & (m_table.size() - 1);; i = (i + 1) & (m_table.size() - 1)) {
            if (m_table[i] == 0) {
                m_begin.push_back(quint32(m_arena.size()));
                append(name);
                m_table[i] = ++m_count;
                return m_count - 1;
            }
            if (equals(m_table[i] - 1, name))
                return m_table[i] - 1;
        }
    }
    qint64 find(const QString &name) const
    {
        if (m_table.empty())
            return -1;
        for (size_t i = hashOf(name) & (m_table.size() - 1);; i = (i + 1) & (m_table.size() - 1)) {
            if (m_table[i] == 0)
                return -1;
            if (equals(m_table[i] - 1, name))
                return m_table[i] - 1;
        }
    }

private:
    static quint32 hashOf(const QString &name) { return mix(qHash(name)); }
    static bool ascii(const QString &name)
    {
        return std::all_of(name.cbegin(), name.cend(), [](QChar c) { return c.unicode() < 0x80; });
    }
    void append(const QString &name)
    {
        if (ascii(name)) {
            m_arena += '\0';
            for (const QChar c : name)
                m_arena += char(c.unicode());
        } else {
            m_arena += '\1';
            m_arena.append(reinterpret_cast<const char *>(name.constData()), name.size() * 2);
        }
    }
    bool equals(quint32 id, const QString &name) const
    {
        const qsizetype begin = m_begin[id];
        const qsizetype end = id + 1 < m_begin.size() ? m_begin[id + 1] : m_arena.size();
        const char *d = m_arena.constData() + begin;
        if (d[0] == '\0') {
            if (end - begin - 1 != name.size())
                return false;
            for (qsizetype k = 0; k < name.size(); ++k) {
                if (name[k].unicode() != uchar(d[1 + k]))
                    return false;
            }
            return true;
        }
        return end - begin - 1 == name.size() * 2 && std::memcmp(d + 1, name.constData(), size_t(name.size()) * 2) == 0;
    }
    void rehash(size_t size)
    {
        std::vector<quint32> table(size, 0);
        for (quint32 id = 0; id < m_count; ++id) {
            const QString name = nameAt(id);
            for (size_t i = hashOf(name) & (table.size() - 1);; i = (i + 1) & (table.size() - 1)) {
                if (table[i] == 0) {
                    table[i] = id + 1;
                    break;
                }
            }
        }
        m_table.swap(table);
    }
    QString nameAt(quint32 id) const
    {
        const qsizetype begin = m_begin[id];
        const qsizetype end = id + 1 < m_begin.size() ? m_begin[id + 1] : m_arena.size();
        const char *d = m_arena.constData() + begin;
        if (d[0] == '\0')
            return QString::fromLatin1(d + 1, end - begin - 1);
        return QString(reinterpret_cast<const QChar *>(d + 1), (end - begin - 1) / 2);
    }

    QByteArray m_arena;
    std::vector<quint32> m_begin; // where each id's bytes begin
    std::vector<quint32> m_table; // id + 1, or 0 for a free slot
    quint32 m_count = 0;
};

// (key number, name id) -> a number, open addressing, 12 bytes a slot.
class PairTable
{
public:
    void insert(quint32 key, quint32 name, quint32 value)
    {
        if (tableSizeFor(m_count + 1) > m_slots.size())
            rehash(std::max<size_t>(16, m_slots.size() * 2));
        put(m_slots, key, name, value);
        ++m_count;
    }
    qint64 find(quint32 key, quint32 name) const
    {
        if (m_slots.empty())
            return -1;
        for (size_t i = hashOf(key, name) & (m_slots.size() - 1);; i = (i + 1) & (m_slots.size() - 1)) {
            const Slot &s = m_slots[i];
            if (s.value == kFree)
                return -1;
            if (s.key == key && s.name == name)
                return s.value;
        }
    }

private:
    static constexpr quint32 kFree = 0xffffffffu;
    struct Slot
    {
        quint32 key = 0, name = 0, value = kFree;
    };
    static quint32 hashOf(quint32 key, quint32 name) { return mix(quint64(key) << 32 | name); }
    static void put(std::vector<Slot> &table, quint32 key, quint32 name, quint32 value)
    {
        for (size_t i = hashOf(key, name) & (table.size() - 1);; i = (i + 1) & (table.size() - 1)) {
            if (table[i].value == kFree) {
                table[i] = Slot{key, name, value};
                return;
            }
        }
    }
    void rehash(size_t size)
    {
        std::vector<Slot> table(size);
        for (const Slot &s : m_slots) {
            if (s.value != kFree)
                put(table, s.key, s.name, s.value);
        }
        m_slots.swap(table);
    }

    std::vector<Slot> m_slots;
    quint32 m_count = 0;
};

} // namespace detail

// Which keys exist: the sections' folded paths, sorted so that a key's
// descendants follow it at once ('\\' sorts before every other unit), so that
// a key exists when the first path not below it in that order is the key
// itself or lies below it. Nothing is kept per ancestor: a key however deep
// costs its one path, so memory and time stay linear in the file's size (the
// sort adds a logarithm). Values are found by (key, folded name), each name
// kept once; what is kept of a value is where its lines are.
struct Hive::Index
{
    struct Ref
    {
        quint32 section = 0, item = 0;
    };
    struct Slot
    {
        Ref spelling; // the first line of the name: its spelling and place
        Ref data;     // the last: its data, as in Wine's loader
    };

    QList<QString> paths; // sorted, each once; the sections' own strings, shared, not copied
    QHash<QString, quint32> keyNo; // folded path of a key with values -> index in `values`
    QList<QList<Slot>> values;     // each such key's values in enumeration order
    detail::NameTable names;
    detail::PairTable at; // (key number, name id) -> index in that key's values

    bool exists(const QString &folded) const
    {
        if (folded.isEmpty())
            return true; // the root
        const auto it = std::lower_bound(paths.cbegin(), paths.cend(), folded, pathLess);
        return it != paths.cend() && it->startsWith(folded)
               && (it->size() == folded.size() || it->at(folded.size()) == u'\\');
    }
};

QByteArray Hive::bytesOf(Piece piece) const
{
    if (piece.owned)
        return m_owned.at(piece.at);
    return view(m_bytes, piece.at, qsizetype(piece.at) + piece.size);
}

Hive::Piece Hive::own(const QByteArray &bytes)
{
    Piece piece;
    piece.owned = 1;
    piece.at = quint32(m_owned.size());
    piece.size = quint32(bytes.size());
    m_owned.append(bytes);
    return piece;
}

Value Hive::decoded(Piece item, bool nameOnly) const
{
    const QByteArray bytes = bytesOf(item);
    const qsizetype p = skipSpace(bytes, 0);
    Value v;
    QString reason;
    int badLine = 0;
    // Every value line was read once when the hive was parsed or made.
    readValue(bytes, 0, p, &v, nameOnly, &reason, &badLine);
    return v;
}

Hive Hive::fresh(const QString &relativeTo, const QString &arch)
{
    Hive h;
    QByteArray head = kMagic + "\n;; All keys relative to " + escape(relativeTo, "") + "\n\n";
    if (!arch.isEmpty())
        head += "#arch=" + arch.toLatin1() + "\n";
    h.m_head = h.own(head);
    h.m_arch = arch;
    return h;
}

std::optional<Hive> Hive::parse(const QByteArray &bytes, ParseError *error)
{
    // Offsets are kept in 32 bits; the store reads no file near that size.
    if (bytes.size() >= (qsizetype(1) << 30)) {
        if (error)
            *error = ParseError{1, QStringLiteral("the file is too large")};
        return std::nullopt;
    }
    qsizetype lineNo = 0; // 0-based, of the line being read
    auto fail = [error, &lineNo](const QString &reason) -> std::optional<Hive> {
        if (error)
            *error = ParseError{int(lineNo + 1), reason};
        return std::nullopt;
    };
    const auto piece = [](qsizetype from, qsizetype to, bool isValue = false) {
        Piece p;
        p.at = quint32(from);
        p.size = quint32(to - from);
        p.isValue = isValue;
        return p;
    };
    if (bytes.isEmpty())
        return fail(QStringLiteral("the first line is not \"%1\"").arg(QLatin1String(kMagic)));
    const Line first = lineAt(bytes, 0);
    if (view(bytes, 0, first.contentEnd) != kMagic)
        return fail(QStringLiteral("the first line is not \"%1\"").arg(QLatin1String(kMagic)));

    Hive h;
    h.m_bytes = bytes;
    h.m_eol = first.end - first.contentEnd == 2 ? QByteArray("\r\n") : QByteArray("\n");
    qsizetype headEnd = first.end;
    Section *current = nullptr;
    Value scratch;
    for (qsizetype at = first.end; at < bytes.size();) {
        ++lineNo;
        const Line l = lineAt(bytes, at);
        const QByteArray line = view(bytes, l.at, l.contentEnd);
        const qsizetype p = skipSpace(line, 0);
        const char c = p < line.size() ? line[p] : '\0';
        if (c == '[') {
            QString folded;
            const qsizetype end = readKeyLine(line, p, &folded);
            if (end < 0)
                return fail(QStringLiteral("the key name has no closing \"]\""));
            Section s;
            s.header = piece(l.at, l.end);
            s.bracketAt = quint32(p);
            s.bracketSize = quint32(end - p);
            s.folded = std::move(folded);
            h.m_sections.append(std::move(s));
            current = &h.m_sections.last();
        } else if (c == '@' || c == '"') {
            if (!current)
                return fail(QStringLiteral("a value comes before the first key"));
            QString reason;
            int badLine = 0;
            const qsizetype end = readValue(bytes, l.at, l.at + p, &scratch, false, &reason, &badLine);
            if (end < 0) {
                lineNo += badLine;
                return fail(reason);
            }
            // The continuation lines of hex data belong to the value.
            for (qsizetype k = l.end; k < end; k = lineAt(bytes, k).end)
                ++lineNo;
            current->items.append(piece(l.at, end, true));
            at = end;
            continue;
        } else if (c == '#' && current) {
            // Key options (#time, #class, #link, unknown ones): kept as they are.
            current->items.append(piece(l.at, l.end));
        } else if (c == '#' || c == ';' || c == '\0') {
            if (c == '#' && line.mid(p).startsWith("#arch=")) {
                const QByteArray arch = line.mid(p + 6);
                if (arch != "win32" && arch != "win64")
                    return fail(QStringLiteral("unknown architecture \"%1\"").arg(QString::fromUtf8(arch)));
                h.m_arch = QString::fromLatin1(arch);
            }
            if (current)
                current->items.append(piece(l.at, l.end));
            else
                headEnd = l.end;
        } else {
            return fail(QStringLiteral("the line is neither a key, a value, an option nor a comment"));
        }
        at = l.end;
    }
    h.m_head = piece(0, headEnd);
    return h;
}

QByteArray Hive::toBytes() const
{
    qsizetype size = m_head.size;
    for (const Section &s : m_sections) {
        size += s.header.size + (s.lead ? m_eol.size() : 0) + m_eol.size();
        for (const Piece &item : s.items)
            size += item.size + m_eol.size();
    }
    QByteArray out;
    out.reserve(size);
    out += bytesOf(m_head);
    auto put = [&](const QByteArray &piece) {
        if (piece.isEmpty())
            return;
        // Only the file's last line may lack its line end; something follows it now.
        if (!out.isEmpty() && !out.endsWith('\n'))
            out += m_eol;
        out += piece;
    };
    for (const Section &s : m_sections) {
        if (s.lead)
            put(m_eol);
        put(bytesOf(s.header));
        for (const Piece &item : s.items)
            put(bytesOf(item));
    }
    return out;
}

void Hive::adopt(const QByteArray &bytes)
{
    // The walk of toBytes(), noting where each piece landed.
    qsizetype at = 0;
    const auto place = [&](Piece &piece) {
        const qsizetype size = bytesOf(piece).size();
        if (size == 0) {
            piece.owned = 0;
            piece.at = 0;
            piece.size = 0;
            return;
        }
        if (at > 0 && bytes[at - 1] != '\n')
            at += m_eol.size(); // the line end put before it
        piece.owned = 0;
        piece.at = quint32(at);
        piece.size = quint32(size);
        at += size;
    };
    place(m_head);
    for (Section &s : m_sections) {
        if (s.lead) {
            if (at > 0 && bytes[at - 1] != '\n')
                at += m_eol.size();
            at += m_eol.size();
        }
        place(s.header);
        for (Piece &item : s.items)
            place(item);
    }
    m_bytes = bytes;
    m_owned.clear();
}

const Hive::Index &Hive::index() const
{
    if (m_index)
        return *m_index;
    auto index = std::make_shared<Index>();
    index->paths.reserve(m_sections.size());
    // The keys with values and how many lines each has, first, so that each
    // key's list is made once at its size instead of growing. (The tables
    // grow: duplicate names would leave most of a table made for every line
    // empty.)
    QList<qsizetype> lines;
    for (const Section &s : m_sections) {
        const qsizetype n = std::count_if(s.items.cbegin(), s.items.cend(), [](Piece p) { return p.isValue; });
        if (n == 0)
            continue;
        const auto found = index->keyNo.constFind(s.folded);
        if (found != index->keyNo.cend()) {
            lines[*found] += n;
        } else {
            index->keyNo.insert(s.folded, quint32(lines.size()));
            lines.append(n);
        }
    }
    index->values.resize(lines.size());
    for (qsizetype k = 0; k < lines.size(); ++k)
        index->values[k].reserve(lines[k]);
    for (qsizetype si = 0; si < m_sections.size(); ++si) {
        const Section &s = m_sections.at(si);
        if (!s.folded.isEmpty())
            index->paths.append(s.folded);
        qint64 no = -1;
        for (qsizetype ii = 0; ii < s.items.size(); ++ii) {
            if (!s.items.at(ii).isValue)
                continue;
            if (no < 0)
                no = index->keyNo.value(s.folded);
            const Index::Ref ref{quint32(si), quint32(ii)};
            const quint32 name = index->names.intern(foldName(decoded(s.items.at(ii), true).name));
            QList<Index::Slot> &values = index->values[no];
            const qint64 at = index->at.find(quint32(no), name);
            if (at < 0) {
                index->at.insert(quint32(no), name, quint32(values.size()));
                values.append(Index::Slot{ref, ref});
            } else {
                // A later line of the same name wins, as in Wine's loader.
                values[at].data = ref;
            }
        }
    }
    // Names given more than once leave room that is not needed.
    for (QList<Index::Slot> &values : index->values) {
        if (values.size() < values.capacity())
            values.squeeze();
    }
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
    const Index &idx = index();
    const auto no = idx.keyNo.constFind(foldPath(path));
    if (no == idx.keyNo.cend())
        return {};
    QList<Value> out;
    const qsizetype count = idx.values.at(*no).size();
    out.reserve(count);
    for (qsizetype at = 0; at < count; ++at)
        out.append(indexedValue(idx, *no, at));
    return out;
}

std::optional<Value> Hive::value(const QStringList &path, const QString &name) const
{
    const Index &idx = index();
    const auto no = idx.keyNo.constFind(foldPath(path));
    if (no == idx.keyNo.cend())
        return std::nullopt;
    const qint64 id = idx.names.find(foldName(name));
    const qint64 at = id < 0 ? -1 : idx.at.find(*no, quint32(id));
    if (at < 0)
        return std::nullopt;
    return indexedValue(idx, *no, at);
}

Value Hive::indexedValue(const Index &idx, quint32 key, qsizetype at) const
{
    const Index::Slot &slot = idx.values.at(key).at(at);
    Value v = decoded(m_sections.at(slot.data.section).items.at(slot.data.item));
    if (slot.spelling.section != slot.data.section || slot.spelling.item != slot.data.item)
        v.name = decoded(m_sections.at(slot.spelling.section).items.at(slot.spelling.item), true).name;
    return v;
}

void Hive::touch(Section &s, const QDateTime &now)
{
    const QByteArray bracket = bytesOf(s.header).mid(s.bracketAt, s.bracketSize);
    s.header = own(bracket + ' ' + QByteArray::number(now.toSecsSinceEpoch()) + m_eol);
    s.bracketAt = 0;
    for (Piece &item : s.items) {
        if (!item.isValue && content(bytesOf(item)).trimmed().startsWith("#time=")) {
            item = own(timeLine(now, m_eol));
            return;
        }
    }
    s.items.prepend(own(timeLine(now, m_eol)));
}

Hive::Section &Hive::newSection(const QStringList &path, const QDateTime &now)
{
    changed();
    QList<QByteArray> elements;
    for (const QString &e : path)
        elements << escape(e, "[]");
    const QByteArray bracket = '[' + elements.join("\\\\") + ']';
    Section s;
    s.lead = true;
    s.header = own(bracket);
    s.bracketAt = 0;
    s.bracketSize = quint32(bracket.size());
    s.folded = foldPath(path);
    touch(s, now);
    m_sections.append(s);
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
    changed();
    const QString f = foldPath(path);
    const QString fn = foldName(value.name);
    bool done = false;
    qsizetype last = -1;
    for (qsizetype si = 0; si < m_sections.size(); ++si) {
        if (m_sections.at(si).folded != f)
            continue;
        Section &s = m_sections[si];
        last = si;
        bool changed = false;
        for (qsizetype ii = 0; ii < s.items.size();) {
            const Piece item = s.items.at(ii);
            const QString name = item.isValue ? decoded(item, true).name : QString();
            if (!item.isValue || foldName(name) != fn) {
                ++ii;
            } else if (!done) {
                // The first line of that name takes the data and keeps its spelling.
                Piece made = own(formatLines(Value{name, value.type, value.data}, m_eol) + m_eol);
                made.isValue = 1;
                s.items[ii] = made;
                done = changed = true;
                ++ii;
            } else {
                s.items.removeAt(ii);
                changed = true;
            }
        }
        if (changed)
            touch(s, now);
    }
    if (done)
        return;
    Section &s = last >= 0 ? m_sections[last] : newSection(path, now);
    // After the key's last value or option; trailing blank and comment lines
    // stay where they are.
    qsizetype at = 0;
    for (qsizetype ii = 0; ii < s.items.size(); ++ii) {
        if (s.items.at(ii).isValue || isOption(bytesOf(s.items.at(ii))))
            at = ii + 1;
    }
    Piece made = own(formatLines(value, m_eol) + m_eol);
    made.isValue = 1;
    s.items.insert(at, made);
    touch(s, now);
}

bool Hive::deleteValue(const QStringList &path, const QString &name, const QDateTime &now)
{
    changed();
    const QString f = foldPath(path);
    const QString fn = foldName(name);
    bool removed = false;
    for (qsizetype si = 0; si < m_sections.size(); ++si) {
        if (m_sections.at(si).folded != f)
            continue;
        Section &s = m_sections[si];
        const qsizetype before = s.items.size();
        s.items.removeIf([&](const Piece &item) { return item.isValue && foldName(decoded(item, true).name) == fn; });
        if (s.items.size() != before) {
            removed = true;
            touch(s, now);
        }
    }
    return removed;
}

} // namespace keelstart::hive
