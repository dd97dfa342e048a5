#include "htmltext.h"

#include <libxml/HTMLparser.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iconv.h>
#include <utility>
#include <vector>

#include <QHash>

namespace keelstart {

namespace {

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool isAsciiAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A byte order mark decides the encoding before any label does, as in
// browsers. Returns the encoding and the length of the mark.
std::pair<QByteArray, qsizetype> encodingFromBom(const QByteArray &data)
{
    if (data.startsWith("\xEF\xBB\xBF"))
        return {"UTF-8", 3};
    if (data.startsWith("\xFF\xFE"))
        return {"UTF-16LE", 2};
    if (data.startsWith("\xFE\xFF"))
        return {"UTF-16BE", 2};
    return {{}, 0};
}

bool iconvKnows(const QByteArray &encoding)
{
    iconv_t cd = iconv_open("UTF-8", encoding.constData());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(cd);
    return true;
}

// UTF-16 in either byte order, unit by unit: a surrogate without its partner
// becomes one U+FFFD and the next unit is read in step, as is an odd byte at
// the end. (iconv stops at such a unit, and skipping one byte after it would
// read every later unit from the wrong half.)
QString decodeUtf16(const QByteArray &data, bool bigEndian)
{
    const qsizetype units = data.size() / 2;
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    const auto unitAt = [&](qsizetype i) -> char16_t {
        const uchar a = bytes[2 * i];
        const uchar b = bytes[2 * i + 1];
        return bigEndian ? char16_t(a << 8 | b) : char16_t(b << 8 | a);
    };
    QString out;
    out.reserve(units + 1);
    for (qsizetype i = 0; i < units; ++i) {
        const char16_t u = unitAt(i);
        if (QChar::isHighSurrogate(u) && i + 1 < units && QChar::isLowSurrogate(unitAt(i + 1))) {
            out.append(QChar(u));
            out.append(QChar(unitAt(++i)));
        } else if (QChar::isSurrogate(u)) {
            out.append(QChar::ReplacementCharacter);
        } else {
            out.append(QChar(u));
        }
    }
    if (data.size() % 2)
        out.append(QChar::ReplacementCharacter);
    return out;
}

// Invalid or unmappable bytes become U+FFFD, one per byte (one per unit in
// UTF-16), so that the rest of the text (the digits of an address above all)
// survives.
QString decode(const QByteArray &data, const QByteArray &encoding)
{
    if (encoding == "UTF-8")
        return QString::fromUtf8(data);
    if (encoding == "UTF-16LE" || encoding == "UTF-16BE")
        return decodeUtf16(data, encoding == "UTF-16BE");
    iconv_t cd = iconv_open("UTF-8", encoding.constData());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return QString::fromUtf8(data);

    QByteArray out;
    QByteArray chunk(4096, Qt::Uninitialized);
    char *in = const_cast<char *>(data.constData());
    size_t inLeft = size_t(data.size());
    while (inLeft > 0) {
        char *dst = chunk.data();
        size_t dstLeft = size_t(chunk.size());
        const size_t rc = iconv(cd, &in, &inLeft, &dst, &dstLeft);
        const int err = errno;
        out.append(chunk.constData(), chunk.size() - qsizetype(dstLeft));
        if (rc != size_t(-1))
            continue;
        if (err == E2BIG)
            continue;
        // EILSEQ or EINVAL (a sequence cut off at the end): skip one byte.
        out.append("\xEF\xBF\xBD");
        ++in;
        --inLeft;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return QString::fromUtf8(out);
}

QString normalizedLineEnds(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

// --- the meta prescan, after the HTML standard's encoding sniffing ---

class Prescan
{
public:
    explicit Prescan(const QByteArray &bytes) : m_s(bytes) {}

    QByteArray run()
    {
        while (m_i < m_s.size()) {
            if (m_s.mid(m_i, 4) == "<!--") {
                const qsizetype end = m_s.indexOf("-->", m_i + 2);
                if (end < 0)
                    break;
                m_i = end + 3;
            } else if (startsTag("meta")) {
                m_i += 5;
                const QByteArray found = metaElement();
                if (!found.isEmpty())
                    return found;
            } else if (m_s.at(m_i) == '<' && m_i + 1 < m_s.size()
                       && (isAsciiAlpha(m_s.at(m_i + 1))
                           || (m_s.at(m_i + 1) == '/' && m_i + 2 < m_s.size()
                               && isAsciiAlpha(m_s.at(m_i + 2))))) {
                // Any other tag: step over its attributes, so that a quoted
                // "<meta" inside one is not taken for an element.
                while (m_i < m_s.size() && !isAsciiSpace(m_s.at(m_i)) && m_s.at(m_i) != '>')
                    ++m_i;
                QByteArray name, value;
                while (attribute(name, value)) {
                }
            } else if (m_s.mid(m_i, 2) == "<!" || m_s.mid(m_i, 2) == "</"
                       || m_s.mid(m_i, 2) == "<?") {
                const qsizetype end = m_s.indexOf('>', m_i);
                if (end < 0)
                    break;
                m_i = end + 1;
            } else {
                ++m_i;
            }
        }
        return {};
    }

private:
    bool startsTag(const char *name) const
    {
        const qsizetype len = qsizetype(std::strlen(name));
        if (m_s.at(m_i) != '<' || m_i + 1 + len >= m_s.size())
            return false;
        if (m_s.mid(m_i + 1, len).toLower() != name)
            return false;
        const char after = m_s.at(m_i + 1 + len);
        return isAsciiSpace(after) || after == '/';
    }

    QByteArray metaElement()
    {
        QList<QByteArray> seen;
        bool gotPragma = false;
        bool needPragma = false;
        QByteArray charset;
        QByteArray name, value;
        while (attribute(name, value)) {
            if (seen.contains(name))
                continue;
            seen.append(name);
            if (name == "http-equiv") {
                gotPragma = value.toLower() == "content-type";
            } else if (name == "content" && charset.isEmpty()) {
                const QByteArray fromContent = charsetFromContent(value);
                if (!fromContent.isEmpty()) {
                    charset = fromContent;
                    needPragma = true;
                }
            } else if (name == "charset") {
                charset = value;
                needPragma = false;
            }
        }
        if (charset.isEmpty() || (needPragma && !gotPragma))
            return {};
        QByteArray encoding = encodingForLabel(charset);
        // A page cannot be UTF-16 if its meta could be read as ASCII.
        if (encoding.startsWith("UTF-16"))
            encoding = "UTF-8";
        return encoding;
    }

    // One attribute of the tag at m_i; false at the tag's end.
    bool attribute(QByteArray &name, QByteArray &value)
    {
        name.clear();
        value.clear();
        while (m_i < m_s.size() && (isAsciiSpace(m_s.at(m_i)) || m_s.at(m_i) == '/'))
            ++m_i;
        if (m_i >= m_s.size())
            return false;
        if (m_s.at(m_i) == '>') {
            ++m_i;
            return false;
        }
        do {
            name.append(char(QChar::toLower(uint(uchar(m_s.at(m_i))))));
            ++m_i;
        } while (m_i < m_s.size() && m_s.at(m_i) != '=' && m_s.at(m_i) != '>'
                 && m_s.at(m_i) != '/' && !isAsciiSpace(m_s.at(m_i)));
        while (m_i < m_s.size() && isAsciiSpace(m_s.at(m_i)))
            ++m_i;
        if (m_i >= m_s.size() || m_s.at(m_i) != '=')
            return true;
        ++m_i;
        while (m_i < m_s.size() && isAsciiSpace(m_s.at(m_i)))
            ++m_i;
        if (m_i >= m_s.size())
            return true;
        const char quote = m_s.at(m_i);
        if (quote == '"' || quote == '\'') {
            const qsizetype end = m_s.indexOf(quote, m_i + 1);
            if (end < 0) {
                m_i = m_s.size();
                return false;
            }
            value = m_s.mid(m_i + 1, end - m_i - 1);
            m_i = end + 1;
        } else {
            while (m_i < m_s.size() && !isAsciiSpace(m_s.at(m_i)) && m_s.at(m_i) != '>')
                value.append(m_s.at(m_i++));
        }
        return true;
    }

    static QByteArray charsetFromContent(const QByteArray &content)
    {
        const QByteArray lower = content.toLower();
        qsizetype i = 0;
        for (;;) {
            i = lower.indexOf("charset", i);
            if (i < 0)
                return {};
            i += 7;
            while (i < lower.size() && isAsciiSpace(lower.at(i)))
                ++i;
            if (i < lower.size() && lower.at(i) == '=')
                break;
        }
        ++i;
        while (i < content.size() && isAsciiSpace(content.at(i)))
            ++i;
        if (i >= content.size())
            return {};
        const char quote = content.at(i);
        if (quote == '"' || quote == '\'') {
            const qsizetype end = content.indexOf(quote, i + 1);
            return end < 0 ? QByteArray() : content.mid(i + 1, end - i - 1);
        }
        qsizetype end = i;
        while (end < content.size() && !isAsciiSpace(content.at(end)) && content.at(end) != ';')
            ++end;
        return content.mid(i, end - i);
    }

    const QByteArray &m_s;
    qsizetype m_i = 0;
};

// --- the body's text, as a browser's innerText gives it ---

// Line breaks, tabs and collapsed spaces of innerText, fed one element and
// one run of text at a time.
class TextOut
{
public:
    QString take() { return m_out; }

    void open(const QString &name, int breaks, bool preserve)
    {
        requireBreaks(breaks);
        if (preserve) {
            ++m_preserve;
            // The parser of a browser drops a newline right after <pre>.
            if (name != QLatin1String("xmp") && name != QLatin1String("plaintext"))
                m_dropLeadingNewline = true;
        }
    }

    void close(int breaks, bool preserve)
    {
        if (preserve)
            --m_preserve;
        m_dropLeadingNewline = false;
        requireBreaks(breaks);
    }

    void lineBreak()
    {
        flushBreaks();
        m_out += QLatin1Char('\n');
        m_pendingSpace = false;
    }

    // Between two cells of a row.
    void tab()
    {
        flushBreaks();
        m_out += QLatin1Char('\t');
        m_pendingSpace = false;
    }

    void text(QStringView content)
    {
        if (m_preserve > 0) {
            QString kept = normalizedLineEnds(content.toString());
            if (m_dropLeadingNewline && kept.startsWith(QLatin1Char('\n')))
                kept.remove(0, 1);
            m_dropLeadingNewline = false;
            if (kept.isEmpty())
                return;
            startText();
            m_out += kept;
            return;
        }
        m_dropLeadingNewline = false;
        // Whitespace collapses; each run of other characters goes in whole.
        qsizetype i = 0;
        while (i < content.size()) {
            if (isSpace(content.at(i))) {
                m_pendingSpace = true;
                ++i;
                continue;
            }
            qsizetype end = i + 1;
            while (end < content.size() && !isSpace(content.at(end)))
                ++end;
            startText();
            m_out += content.mid(i, end - i);
            i = end;
        }
    }

    static bool isSpace(QChar ch) { return ch.unicode() < 0x80 && isAsciiSpace(char(ch.unicode())); }

private:
    // Before visible text: the line breaks and the collapsed space owed.
    void startText()
    {
        flushBreaks();
        if (m_pendingSpace && !m_out.isEmpty() && !m_out.endsWith(QLatin1Char('\n'))
            && !m_out.endsWith(QLatin1Char('\t')))
            m_out += QLatin1Char(' ');
        m_pendingSpace = false;
    }

    void requireBreaks(int count) { m_pendingBreaks = std::max(m_pendingBreaks, count); }

    // Breaks owed at the start of the text are dropped, and so is the space
    // before a line's end.
    void flushBreaks()
    {
        if (m_pendingBreaks == 0)
            return;
        if (!m_out.isEmpty())
            m_out += QString(m_pendingBreaks, QLatin1Char('\n'));
        m_pendingBreaks = 0;
        m_pendingSpace = false;
    }

    QString m_out;
    int m_pendingBreaks = 0;
    bool m_pendingSpace = false;
    int m_preserve = 0;
    bool m_dropLeadingNewline = false;
};

bool oneOf(const QString &name, std::initializer_list<const char *> names)
{
    return std::any_of(names.begin(), names.end(),
                       [&name](const char *n) { return name == QLatin1String(n); });
}

// What the text step needs to know of an element, by its name.
struct ElementInfo
{
    QString name;
    bool unrendered = false; // not shown, nor anything inside it
    int breaks = 0;          // line breaks before and after it
    bool preserve = false;   // keeps its whitespace
    bool isVoid = false;     // has no end tag and no content
    bool rawText = false;    // its content is text up to its own end tag
    bool headContent = false;
    bool cell = false;

    explicit ElementInfo(const QString &n) : name(n)
    {
        unrendered = oneOf(n, {"head", "title", "script", "style", "noscript", "template",
                               "iframe", "noframes", "noembed", "textarea", "datalist", "rp"});
        if (n == QLatin1String("p"))
            breaks = 2;
        else if (oneOf(n, {"address", "article", "aside", "blockquote", "caption", "center", "dd",
                           "details", "dialog", "dir", "div", "dl", "dt", "fieldset",
                           "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4",
                           "h5", "h6", "header", "hgroup", "hr", "legend", "li", "listing",
                           "main", "menu", "nav", "ol", "optgroup", "option", "plaintext", "pre",
                           "search", "section", "summary", "table", "tr", "ul", "xmp"}))
            breaks = 1;
        preserve = oneOf(n, {"pre", "listing", "xmp", "plaintext"});
        isVoid = oneOf(n, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame",
                           "hr", "image", "img", "input", "keygen", "link", "meta", "param",
                           "source", "track", "wbr"});
        rawText = oneOf(n, {"script", "style", "xmp", "iframe", "noembed", "noframes",
                            "noscript", "textarea", "title", "plaintext"});
        headContent = oneOf(n, {"base", "basefont", "bgsound", "link", "meta", "title",
                                "noscript", "noframes", "script", "style", "template"});
        cell = oneOf(n, {"td", "th"});
    }

    // Whether this element, open on top, ends where `next` starts, as the
    // HTML parser ends a cell at the next cell or an item at the next item.
    bool endsBefore(const ElementInfo &next) const
    {
        const QString &n = next.name;
        if (name == QLatin1String("p"))
            return next.breaks > 0 && !oneOf(n, {"li", "dd", "dt", "option", "optgroup", "tr",
                                                 "caption", "legend", "summary"});
        if (cell)
            return next.cell || oneOf(n, {"tr", "thead", "tbody", "tfoot"});
        if (name == QLatin1String("tr"))
            return oneOf(n, {"tr", "thead", "tbody", "tfoot"});
        if (oneOf(name, {"thead", "tbody", "tfoot"}))
            return oneOf(n, {"thead", "tbody", "tfoot"});
        if (name == QLatin1String("li"))
            return n == QLatin1String("li");
        if (oneOf(name, {"dt", "dd"}))
            return oneOf(n, {"dt", "dd"});
        if (name == QLatin1String("option"))
            return oneOf(n, {"option", "optgroup"});
        return false;
    }
};

// The body's text, straight from the markup: a tokenizer after the HTML
// standard's, and a stack of open elements with a count of open elements
// per name. Every step is linear or amortised constant: an end tag whose
// name is not open is dropped at once, and one that is open pops what lies
// above it, which each element suffers only once. (libxml2's parser
// searches its whole stack for every unmatched end tag and compares every
// attribute of a tag with all before it, so that a hostile page of a
// megabyte took it half a minute.) No depth limit is needed, so no text of
// a deep page is lost.
class BodyText
{
public:
    explicit BodyText(const QString &page) : m_s(page) {}

    HtmlDocument run()
    {
        const qsizetype n = m_s.size();
        while (m_i < n) {
            const QChar c = m_s.at(m_i);
            if (c == QLatin1Char('<')) {
                markup();
                continue;
            }
            if (c == QLatin1Char('&')) {
                characterReference();
                continue;
            }
            qsizetype end = m_i + 1;
            while (end < n && m_s.at(end) != QLatin1Char('<') && m_s.at(end) != QLatin1Char('&'))
                ++end;
            m_text += QStringView(m_s).mid(m_i, end - m_i);
            m_i = end;
        }
        flushText();
        while (!m_stack.empty())
            pop();
        HtmlDocument result;
        result.hasBody = m_bodyStarted && !m_frameset;
        if (result.hasBody)
            result.innerText = m_out.take();
        return result;
    }

private:
    struct Open
    {
        int id;
        bool shown;      // rendered where it opened: close() is owed
        bool unrendered; // counted in m_unrendered
    };

    bool at(qsizetype i, char c) const { return i < m_s.size() && m_s.at(i) == QLatin1Char(c); }
    bool alphaAt(qsizetype i) const
    {
        return i < m_s.size() && m_s.at(i).unicode() < 0x80 && isAsciiAlpha(char(m_s.at(i).unicode()));
    }
    bool spaceAt(qsizetype i) const { return i < m_s.size() && TextOut::isSpace(m_s.at(i)); }

    void skipPast(QChar c)
    {
        const qsizetype end = m_s.indexOf(c, m_i);
        m_i = end < 0 ? m_s.size() : end + 1;
    }

    void markup()
    {
        const qsizetype i = m_i;
        if (QStringView(m_s).mid(i, 4) == QLatin1String("<!--")) {
            flushText();
            const qsizetype end = m_s.indexOf(QLatin1String("-->"), i + 2);
            m_i = end < 0 ? m_s.size() : end + 3;
        } else if (alphaAt(i + 1)) {
            flushText();
            startTag();
        } else if (at(i + 1, '/') && alphaAt(i + 2)) {
            flushText();
            endTag();
        } else if (at(i + 1, '/') || at(i + 1, '!') || at(i + 1, '?')) {
            flushText(); // "</>", a doctype, a bogus comment: nothing shown
            skipPast(QLatin1Char('>'));
        } else {
            m_text += QLatin1Char('<');
            ++m_i;
        }
    }

    // A tag's name from m_i, lower case.
    QString tagName()
    {
        const qsizetype start = m_i;
        while (m_i < m_s.size() && !spaceAt(m_i) && !at(m_i, '/') && !at(m_i, '>'))
            ++m_i;
        return QStringView(m_s).mid(start, m_i - start).toString().toLower();
    }

    void startTag()
    {
        ++m_i;
        const QString name = tagName();
        bool hidden = false;
        // The attributes: only whether one is "hidden" matters.
        for (;;) {
            while (spaceAt(m_i) || at(m_i, '/'))
                ++m_i;
            if (m_i >= m_s.size())
                return; // a tag cut off by the page's end is dropped
            if (at(m_i, '>')) {
                ++m_i;
                break;
            }
            const qsizetype nameStart = m_i;
            do
                ++m_i;
            while (m_i < m_s.size() && !spaceAt(m_i) && !at(m_i, '/') && !at(m_i, '>')
                   && !at(m_i, '='));
            if (m_i - nameStart == 6
                && QStringView(m_s).mid(nameStart, 6).compare(QLatin1String("hidden"),
                                                              Qt::CaseInsensitive)
                       == 0)
                hidden = true;
            while (spaceAt(m_i))
                ++m_i;
            if (!at(m_i, '='))
                continue;
            ++m_i;
            while (spaceAt(m_i))
                ++m_i;
            if (at(m_i, '"') || at(m_i, '\'')) {
                const qsizetype end = m_s.indexOf(m_s.at(m_i), m_i + 1);
                if (end < 0) {
                    m_i = m_s.size();
                    return;
                }
                m_i = end + 1;
            } else {
                while (m_i < m_s.size() && !spaceAt(m_i) && !at(m_i, '>'))
                    ++m_i;
            }
        }

        const int id = intern(name);
        const ElementInfo &info = m_info[size_t(id)];
        if (info.rawText) {
            const QStringView content = rawContent(name);
            if (!startElement(id, hidden))
                return;
            // Whatever its content, the element ends where its text does.
            const bool shown = m_stack.back().shown;
            if (shown && !info.unrendered)
                m_out.text(content);
            pop();
            return;
        }
        startElement(id, hidden);
    }

    // The text of a raw text element from m_i up to its end tag, which is
    // consumed too; to the page's end where there is none.
    QStringView rawContent(const QString &name)
    {
        const qsizetype start = m_i;
        if (name == QLatin1String("plaintext")) {
            m_i = m_s.size();
            return QStringView(m_s).mid(start);
        }
        qsizetype from = start;
        for (;;) {
            const qsizetype end = m_s.indexOf(QLatin1String("</"), from);
            if (end < 0) {
                m_i = m_s.size();
                return QStringView(m_s).mid(start);
            }
            const qsizetype after = end + 2 + name.size();
            if (QStringView(m_s).mid(end + 2, name.size()).compare(name, Qt::CaseInsensitive) == 0
                && (after >= m_s.size() || spaceAt(after) || at(after, '/') || at(after, '>'))) {
                m_i = after;
                skipPast(QLatin1Char('>'));
                return QStringView(m_s).mid(start, end - start);
            }
            from = end + 2;
        }
    }

    // Opens the element; false where it is dropped or has no content.
    bool startElement(int id, bool hidden)
    {
        const ElementInfo &info = m_info[size_t(id)];
        const QString &name = info.name;
        if (m_frameset || name == QLatin1String("html"))
            return false;
        if (name == QLatin1String("head")) {
            if (m_bodyStarted || m_headSeen)
                return false;
            m_headSeen = true;
            push(id, false);
            return true;
        }
        if (!info.headContent && headOnTop())
            pop();
        if (name == QLatin1String("body")) {
            if (!m_bodyStarted)
                startBody();
            return false;
        }
        if (name == QLatin1String("frameset")) {
            if (!m_bodyStarted)
                m_frameset = true;
            return false;
        }
        if (!info.headContent && !m_bodyStarted)
            startBody();
        while (!m_stack.empty() && m_info[size_t(m_stack.back().id)].endsBefore(info))
            pop();
        // A run of cells: a tab between each and the next.
        if (m_cellLevel == qsizetype(m_stack.size()) && info.cell && m_unrendered == 0)
            m_out.tab();
        m_cellLevel = -1;
        if (info.isVoid) {
            if (m_unrendered == 0 && !hidden) {
                if (name == QLatin1String("br")) {
                    m_out.lineBreak();
                } else {
                    m_out.open(name, info.breaks, false);
                    m_out.close(info.breaks, false);
                }
            }
            return false;
        }
        push(id, hidden);
        return true;
    }

    void endTag()
    {
        m_i += 2;
        const QString name = tagName();
        skipPast(QLatin1Char('>'));
        if (m_frameset)
            return;
        const auto found = m_ids.constFind(name);
        if (found == m_ids.cend() || m_openCount[size_t(*found)] == 0) {
            // An end tag of no open element; only "</br>" means anything.
            if (name == QLatin1String("br"))
                startElement(intern(name), false);
            return;
        }
        const int id = *found;
        // The body stays open: text after its end still shows in it.
        if (m_info[size_t(id)].name == QLatin1String("body"))
            return;
        for (;;) {
            const int popped = m_stack.back().id;
            pop();
            if (popped == id)
                break;
        }
    }

    bool headOnTop() const
    {
        return !m_stack.empty() && m_info[size_t(m_stack.back().id)].name == QLatin1String("head");
    }

    void startBody()
    {
        m_bodyStarted = true;
        push(intern(QStringLiteral("body")), false);
    }

    void push(int id, bool hidden)
    {
        const ElementInfo &info = m_info[size_t(id)];
        const bool unrendered = hidden || info.unrendered;
        const bool shown = m_unrendered == 0 && !unrendered;
        m_stack.push_back({id, shown, unrendered});
        ++m_openCount[size_t(id)];
        if (unrendered)
            ++m_unrendered;
        if (shown)
            m_out.open(info.name, info.breaks, info.preserve);
    }

    void pop()
    {
        const Open top = m_stack.back();
        m_stack.pop_back();
        --m_openCount[size_t(top.id)];
        if (top.unrendered)
            --m_unrendered;
        const ElementInfo &info = m_info[size_t(top.id)];
        if (top.shown)
            m_out.close(info.breaks, info.preserve);
        if (m_cellLevel > qsizetype(m_stack.size()))
            m_cellLevel = -1;
        if (info.cell)
            m_cellLevel = qsizetype(m_stack.size());
    }

    int intern(const QString &name)
    {
        const auto found = m_ids.constFind(name);
        if (found != m_ids.cend())
            return *found;
        const int id = int(m_info.size());
        m_info.emplace_back(name);
        m_openCount.push_back(0);
        m_ids.insert(name, id);
        return id;
    }

    void characterReference()
    {
        const qsizetype n = m_s.size();
        qsizetype i = m_i + 1;
        if (at(i, '#')) {
            ++i;
            const bool hex = at(i, 'x') || at(i, 'X');
            if (hex)
                ++i;
            const qsizetype digits = i;
            char32_t value = 0;
            for (; i < n; ++i) {
                const char16_t ch = m_s.at(i).unicode();
                int digit = -1;
                if (ch >= '0' && ch <= '9')
                    digit = ch - '0';
                else if (hex && ch >= 'a' && ch <= 'f')
                    digit = ch - 'a' + 10;
                else if (hex && ch >= 'A' && ch <= 'F')
                    digit = ch - 'A' + 10;
                if (digit < 0)
                    break;
                if (value <= 0x10FFFF)
                    value = value * (hex ? 16 : 10) + char32_t(digit);
            }
            if (i == digits) { // "&#" with no number is text
                m_text += QLatin1Char('&');
                ++m_i;
                return;
            }
            if (at(i, ';'))
                ++i;
            if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
                value = 0xFFFD;
            m_text += QString::fromUcs4(&value, 1);
            m_i = i;
            return;
        }
        // A named reference counts only with its semicolon, as in libxml2.
        const qsizetype start = i;
        while (i < n && i - start < 32 && m_s.at(i).unicode() < 0x80
               && (isAsciiAlpha(char(m_s.at(i).unicode()))
                   || (m_s.at(i) >= QLatin1Char('0') && m_s.at(i) <= QLatin1Char('9'))))
            ++i;
        if (i > start && at(i, ';')) {
            const char32_t value = entity(QStringView(m_s).mid(start, i - start).toString());
            if (value != 0) {
                m_text += QString::fromUcs4(&value, 1);
                m_i = i + 1;
                return;
            }
        }
        m_text += QLatin1Char('&');
        ++m_i;
    }

    // The character a named reference stands for, 0 for none. libxml2's
    // table is searched from its start, so each name is looked up once.
    char32_t entity(const QString &name)
    {
        const auto known = m_entities.constFind(name);
        if (known != m_entities.cend())
            return *known;
        const QByteArray latin1 = name.toLatin1();
        const htmlEntityDesc *found =
            htmlEntityLookup(reinterpret_cast<const xmlChar *>(latin1.constData()));
        const char32_t value = found ? char32_t(found->value) : 0;
        m_entities.insert(name, value);
        return value;
    }

    // The text gathered since the last piece of markup.
    void flushText()
    {
        if (m_text.isEmpty())
            return;
        const QString text = std::exchange(m_text, QString());
        if (m_frameset)
            return;
        const bool blank = std::all_of(text.cbegin(), text.cend(), TextOut::isSpace);
        if (!m_bodyStarted || headOnTop()) {
            // Before the body, blanks are nothing and other text opens it.
            if (blank)
                return;
            if (headOnTop())
                pop();
            if (!m_bodyStarted)
                startBody();
        }
        if (m_unrendered == 0)
            m_out.text(text);
    }

    const QString &m_s;
    qsizetype m_i = 0;
    QString m_text;
    TextOut m_out;
    QHash<QString, int> m_ids;
    QHash<QString, char32_t> m_entities;
    // A deque, so that a reference to an element's info stays good while
    // other names are added.
    std::deque<ElementInfo> m_info;
    std::vector<int> m_openCount;
    std::vector<Open> m_stack;
    int m_unrendered = 0;
    qsizetype m_cellLevel = -1; // where a cell ended and the next would get a tab
    bool m_headSeen = false;
    bool m_bodyStarted = false;
    bool m_frameset = false;
};

} // namespace

QByteArray encodingForLabel(const QByteArray &label)
{
    QByteArray name = label.trimmed().toLower();
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'')
        && name.back() == name.front())
        name = name.mid(1, name.size() - 2).trimmed();
    if (name.isEmpty())
        return {};
    // Only plain labels reach iconv: no "//TRANSLIT" or other suffixes.
    for (const char c : std::as_const(name)) {
        if (!(isAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'
              || c == ':'))
            return {};
    }
    static const char *const latin1Labels[] = {
        "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
        "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1",
        "latin1", "us-ascii", "windows-1252", "x-cp1252"};
    for (const char *latin1 : latin1Labels) {
        if (name == latin1)
            return "WINDOWS-1252";
    }
    if (name == "utf-8" || name == "utf8" || name == "unicode-1-1-utf-8")
        return "UTF-8";
    // As browsers read them: "utf-16" without a byte order mark is little-endian.
    if (name == "utf-16" || name == "utf-16le" || name == "unicode" || name == "ucs-2" || name == "iso-10646-ucs-2"
        || name == "csunicode" || name == "unicodefeff")
        return "UTF-16LE";
    if (name == "utf-16be" || name == "unicodefffe")
        return "UTF-16BE";
    name = name.toUpper();
    return iconvKnows(name) ? name : QByteArray();
}

QByteArray metaCharset(const QByteArray &html)
{
    const QByteArray head = html.left(1024);
    return Prescan(head).run();
}

HtmlDocument htmlDocumentFrom(const QByteArray &html, const QByteArray &charset)
{
    auto [encoding, bomLength] = encodingFromBom(html);
    const QByteArray data = html.mid(bomLength);
    if (encoding.isEmpty())
        encoding = encodingForLabel(charset);
    if (encoding.isEmpty())
        encoding = metaCharset(data);
    if (encoding.isEmpty())
        encoding = "UTF-8";
    if (data.isEmpty())
        return {};
    // Decoded before the markup is read, with bytes that are no character
    // replaced, as for plain text: one bad byte costs one character, not
    // the rest of the page.
    const QString page = decode(data, encoding);
    return BodyText(page).run();
}

HtmlDocument plainTextDocumentFrom(const QByteArray &text, const QByteArray &charset)
{
    auto [encoding, bomLength] = encodingFromBom(text);
    if (encoding.isEmpty())
        encoding = encodingForLabel(charset);
    if (encoding.isEmpty())
        encoding = "UTF-8";
    HtmlDocument result;
    result.hasBody = true;
    result.innerText = normalizedLineEnds(decode(text.mid(bomLength), encoding));
    return result;
}

} // namespace keelstart
