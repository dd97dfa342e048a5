#include "htmltext.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iconv.h>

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

// Invalid or unmappable bytes become U+FFFD, one per byte, so that the rest
// of the text (the digits of an address above all) survives.
QString decode(const QByteArray &data, const QByteArray &encoding)
{
    if (encoding == "UTF-8")
        return QString::fromUtf8(data);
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

bool isElement(const xmlNode *node, const char *name)
{
    return node->type == XML_ELEMENT_NODE && node->name
        && std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

bool nameIn(const xmlNode *node, std::initializer_list<const char *> names)
{
    return std::any_of(names.begin(), names.end(),
                       [node](const char *name) { return isElement(node, name); });
}

// Elements a browser does not render, or whose children are no text on the
// page (fallback content, form control contents).
bool isUnrendered(const xmlNode *node)
{
    return nameIn(node, {"head", "title", "script", "style", "noscript", "template",
                         "iframe", "noframes", "noembed", "textarea", "datalist", "rp"})
        || xmlHasProp(node, reinterpret_cast<const xmlChar *>("hidden")) != nullptr;
}

// Blocks each put one line break before and after themselves; a paragraph
// puts two (a blank line).
int lineBreaksAround(const xmlNode *node)
{
    if (isElement(node, "p"))
        return 2;
    if (nameIn(node, {"address", "article", "aside", "blockquote", "caption", "center", "dd",
                      "details", "dialog", "dir", "div", "dl", "dt", "fieldset", "figcaption",
                      "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6", "header",
                      "hgroup", "hr", "legend", "li", "listing", "main", "menu", "nav", "ol",
                      "optgroup", "option", "plaintext", "pre", "search", "section", "summary",
                      "table", "tr", "ul", "xmp"}))
        return 1;
    return 0;
}

bool preservesWhitespace(const xmlNode *node)
{
    return nameIn(node, {"pre", "listing", "xmp", "plaintext"});
}

// Walks the tree without recursion: a page of a megabyte can nest elements a
// few hundred thousand deep, far more than the stack holds frames for.
class InnerText
{
public:
    QString take() { return m_out; }

    void children(const xmlNode *parent)
    {
        const xmlNode *node = parent->children;
        while (node) {
            if (enter(node)) {
                if (node->children) {
                    node = node->children;
                    continue;
                }
                leave(node);
            }
            // Up to the next sibling, leaving each element on the way.
            while (!node->next) {
                node = node->parent;
                if (!node || node == parent)
                    return;
                leave(node);
            }
            node = node->next;
        }
    }

private:
    // What comes before a node's children; true when its children are to be
    // visited and leave() is owed for it.
    bool enter(const xmlNode *node)
    {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            text(QString::fromUtf8(reinterpret_cast<const char *>(node->content)));
            return false;
        }
        if (node->type != XML_ELEMENT_NODE || isUnrendered(node))
            return false;
        if (isElement(node, "br")) {
            flushBreaks();
            m_out += QLatin1Char('\n');
            m_pendingSpace = false;
            return false;
        }
        requireBreaks(lineBreaksAround(node));
        if (preservesWhitespace(node)) {
            ++m_preserve;
            // The parser of a browser drops a newline right after <pre>.
            if (!isElement(node, "xmp") && !isElement(node, "plaintext"))
                m_dropLeadingNewline = true;
        }
        return true;
    }

    // What comes after an entered element's children.
    void leave(const xmlNode *node)
    {
        if (preservesWhitespace(node))
            --m_preserve;
        m_dropLeadingNewline = false;
        requireBreaks(lineBreaksAround(node));
        if (nameIn(node, {"td", "th"})) {
            const xmlNode *next = node->next;
            while (next && next->type != XML_ELEMENT_NODE)
                next = next->next;
            if (next && nameIn(next, {"td", "th"})) {
                flushBreaks();
                m_out += QLatin1Char('\t');
                m_pendingSpace = false;
            }
        }
    }

    void text(const QString &content)
    {
        if (m_preserve > 0) {
            QString kept = normalizedLineEnds(content);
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
        const auto isSpace = [](QChar ch) {
            return ch.unicode() < 0x80 && isAsciiSpace(char(ch.unicode()));
        };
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
            m_out += QStringView(content).mid(i, end - i);
            i = end;
        }
    }

    // Before visible text: the line breaks and the collapsed space owed.
    void startText()
    {
        flushBreaks();
        if (m_pendingSpace && !m_out.isEmpty() && !m_out.endsWith(QLatin1Char('\n'))
            && !m_out.endsWith(QLatin1Char('\t')))
            m_out += QLatin1Char(' ');
        m_pendingSpace = false;
    }

    void requireBreaks(int count)
    {
        m_pendingBreaks = std::max(m_pendingBreaks, count);
    }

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

const xmlNode *bodyOf(const xmlDoc *doc)
{
    const xmlNode *root = xmlDocGetRootElement(doc);
    if (!root)
        return nullptr;
    if (isElement(root, "body"))
        return root;
    for (const xmlNode *node = root->children; node; node = node->next) {
        if (isElement(node, "body"))
            return node;
    }
    return nullptr;
}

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
    // Named explicitly, so that libxml2 neither guesses Latin-1 for a page
    // that is not valid UTF-8 nor follows a meta after the header named one.
    if (encoding.isEmpty())
        encoding = "UTF-8";
    if (data.isEmpty())
        return {};

    // XML_PARSE_HUGE lifts the parser's depth limit of 256 elements, beyond
    // which it stops and drops the rest of the page, the address with it. The
    // fetcher's size cap bounds what the lifted limits could cost.
    htmlDocPtr doc = htmlReadMemory(data.constData(), int(data.size()), nullptr,
                                    encoding.constData(),
                                    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR
                                        | HTML_PARSE_NOWARNING | HTML_PARSE_NONET
                                        | XML_PARSE_HUGE);
    if (!doc)
        return {};
    HtmlDocument result;
    if (const xmlNode *body = bodyOf(doc)) {
        InnerText walker;
        walker.children(body);
        result.hasBody = true;
        result.innerText = walker.take();
    }
    xmlFreeDoc(doc);
    return result;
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
