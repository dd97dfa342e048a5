#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

// One hive file in Wine's text registry format (system.reg, user.reg), held
// in memory so that a rewrite changes only what was changed: every line the
// program did not change is written back with its original bytes (line ends,
// spacing, comments, #time/#class/#link lines, values of every type).
//
// What counts as a file that does not parse (it is then neither used nor
// written): a first line other than "WINE REGISTRY Version 2", an unknown
// "#arch=" before the first key, a key line without its closing "]", a value
// line that Wine's loader would reject (unterminated name or string, missing
// "=", unknown data prefix, bad hex bytes, a dword that is not 1 to 8 hex
// digits, a continued hex value at the end of the file), a value line before
// the first key and any other line that is not a key, a value, a "#" option,
// a ";" comment or blank. Wine skips most of these lines with a warning and
// drops them on its next save; here they stop the file from being used at
// all, so no data that Keelstart does not understand is ever thrown away.
namespace keelstart::hive {

enum ValueType : std::uint32_t {
    RegNone = 0,
    RegSz = 1,
    RegExpandSz = 2,
    RegBinary = 3,
    RegDword = 4,
    RegMultiSz = 7,
};

// A value as the registry stores it: text data is UTF-16LE with its
// terminating NUL, a DWORD four little-endian bytes.
struct Value
{
    QString name; // empty: the key's default value, written "@"
    std::uint32_t type = RegNone;
    QByteArray data;
};

Value stringValue(const QString &name, const QString &text, std::uint32_t type = RegSz);
Value dwordValue(const QString &name, std::uint32_t value);

// Wine's string escapes. unescape() reads from `pos` (just after the opening
// quote or "[") up to the first unescaped `end`; it returns the index after
// that delimiter, or -1 when the line ends first. escape() writes pure ASCII:
// units above 127 always as four-digit "\x" escapes, control characters as
// named or octal escapes, and a backslash before "\" and each of `specials`.
qsizetype unescape(const QByteArray &line, qsizetype pos, char end, QString *out);
QByteArray escape(const QString &text, const char *specials);

// The text of one value line (without its line end), as Wine's writer forms it.
QByteArray formatValue(const Value &value);

// Names of keys and values compare as Wine compares them: each UTF-16 unit
// lower-cased on its own.
QString foldName(const QString &name);

// A key's path as lookups compare it: each element folded, empty elements
// dropped (as Wine's loader drops them), the rest joined by "\".
QString foldPath(const QStringList &path);

// The format's lines, for a reader that takes a file a piece at a time
// instead of whole (the scan of a large system.reg for a few keys): the same
// line ends, blanks and key lines as the parser of a whole hive sees.

// These two are inline: the scanner calls them for every line of a large
// file.

// The physical line that begins at `at`: [at, end) with its line end,
// [at, contentEnd) without "\n" and one "\r" before it, as Wine's reader sees
// it. A line without "\n" ends with `bytes`.
struct Line
{
    qsizetype at = 0;
    qsizetype contentEnd = 0;
    qsizetype end = 0;
};
inline Line lineAt(const QByteArray &bytes, qsizetype at)
{
    const char *d = bytes.constData();
    Line l;
    l.at = at;
    const void *nl = std::memchr(d + at, '\n', size_t(bytes.size() - at));
    l.end = nl ? static_cast<const char *>(nl) - d + 1 : bytes.size();
    l.contentEnd = l.end;
    if (l.contentEnd > at && d[l.contentEnd - 1] == '\n') {
        --l.contentEnd;
        if (l.contentEnd > at && d[l.contentEnd - 1] == '\r')
            --l.contentEnd;
    }
    return l;
}

// The first index from `i` on that holds no blank (isspace() in the C
// locale), or the size of `s`.
inline qsizetype skipSpace(const QByteArray &s, qsizetype i)
{
    const char *d = s.constData();
    const qsizetype n = s.size();
    while (i < n && (d[i] == ' ' || (d[i] >= '\t' && d[i] <= '\r')))
        ++i;
    return i;
}

// A key line: `line` is its content (without the line end), whose first
// character that is no blank is the "[" at `bracket`. Gives the key's path,
// unescaped up to the first unescaped "]" and folded as foldPath() folds,
// in `folded`; returns the index after that "]", or -1 when the line ends
// first (then the file does not parse).
qsizetype readKeyLine(const QByteArray &line, qsizetype bracket, QString *folded);

enum class KeyMatch {
    No,    // another key, or no closing "]"
    Equal, // a section of that key
    Below, // a section of a key below it
};
// How the key line (as for readKeyLine()) relates to the key whose folded
// path (foldPath()) is `folded`, in UTF-8: the answer that comparing
// readKeyLine()'s path gives, but a name of plain ASCII with "\\" between
// its elements (as Wine writes nearly every key) is compared byte by byte as
// it stands, folded on the fly, and most lines differ within a few bytes;
// only other lines are decoded.
KeyMatch matchKeyLine(const QByteArray &line, qsizetype bracket, const QByteArray &folded);

struct ParseError
{
    int line = 0; // 1-based
    QString reason;
};

class Hive
{
public:
    // An empty hive with the header Wine writes; `relativeTo` names the
    // branch in the comment line ("REGISTRY\\User\\S-1-5-21-0-0-0-1000"),
    // `arch` is "win32", "win64" or empty for no "#arch" line.
    static Hive fresh(const QString &relativeTo, const QString &arch);
    static std::optional<Hive> parse(const QByteArray &bytes, ParseError *error);
    QByteArray toBytes() const;
    // Takes `bytes`, which must be what toBytes() gives now (as written to
    // the file), as the bytes every line points into, and lets go of the
    // lines made since the parse: a hive that is edited and written again
    // and again keeps one copy of the file, not every line ever made.
    void adopt(const QByteArray &bytes);

    QString arch() const { return m_arch; }

    // Lookups go through an index of keys and values, made on the first
    // lookup and again on the first after a change, so that reading every
    // value of a key costs time linear in their number. A hive must not be
    // used from two threads at once; copies are independent. buildIndex()
    // makes it now, so that copies made afterwards share it.
    void buildIndex() const { index(); }

    // A key exists when it has a section of its own or lies above one; the
    // root (empty path) always exists. Sections whose paths differ only in
    // case are one key, as in Wine.
    bool hasKey(const QStringList &path) const;
    // In enumeration order: the order of first appearance in the file; a name
    // seen twice keeps its first spelling and place and takes the later data.
    QList<Value> values(const QStringList &path) const;
    std::optional<Value> value(const QStringList &path, const QString &name) const;

    // The key must not exist yet; it gets a section of its own at the end.
    void createKey(const QStringList &path, const QDateTime &now);
    // The key must exist. Replaces the value of that name (keeping the name's
    // first spelling and its place) or appends a new one at the key's end.
    void setValue(const QStringList &path, const Value &value, const QDateTime &now);
    bool deleteValue(const QStringList &path, const QString &name, const QDateTime &now);

private:
    // A line or lines of the hive: a view into the bytes it was parsed from
    // (m_bytes, shared with whoever read the file, never copied) or, for a
    // line made here, one of m_owned. Values are not kept decoded: a lookup
    // decodes the one line it needs, so a value costs these 8 bytes and its
    // share of the index, not a name, data and line of its own on the heap.
    struct Piece
    {
        quint32 at = 0;          // offset in m_bytes, or index in m_owned
        quint32 size : 30 = 0;
        quint32 owned : 1 = 0;
        quint32 isValue : 1 = 0; // a value line (and its continuation lines)
    };
    struct Section
    {
        Piece header;              // the whole key line, with its line end
        quint32 bracketAt = 0;     // the "[...]" within the header
        quint32 bracketSize = 0;
        bool lead = false;         // a blank line goes before it (made here)
        QString folded;            // folded path, elements joined by '\', no empty ones
        QList<Piece> items;
    };
    struct Index;

    QByteArray bytesOf(Piece piece) const;
    Piece own(const QByteArray &bytes);
    // The value of an item, decoded from its line(s); only its name with `nameOnly`.
    Value decoded(Piece item, bool nameOnly = false) const;
    void touch(Section &section, const QDateTime &now);
    Section &newSection(const QStringList &path, const QDateTime &now);
    const Index &index() const;
    // Value number `at` of the index's key number `key`: its data decoded
    // from the last line of its name, its name as the first line spells it.
    Value indexedValue(const Index &idx, quint32 key, qsizetype at) const;
    void changed() { m_index.reset(); }

    QByteArray m_bytes;        // the file as parsed; pieces point into it
    QList<QByteArray> m_owned; // lines made here
    Piece m_head;              // everything before the first key line
    QList<Section> m_sections;
    QByteArray m_eol = "\n";
    QString m_arch;
    mutable std::shared_ptr<const Index> m_index; // null: to be made on the next lookup
};

} // namespace keelstart::hive
