#include "firstmatch.h"

// PCRE2's POSIX wrapper; its regcomp/regexec/regfree are macros for the
// pcre2_ functions. glibc's <regex.h> must not be included here: its
// functions have the same names and would take POSIX extended syntax, in
// which \d is no digit class.
#include <pcre2posix.h>

#include <QByteArray>

namespace keelstart {

namespace {

bool isDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

// Where \d+\.\d+\.\d+\.\d+ first matches in `text`, as [start, end), or
// start -1.
//
// Why this is the engine's result, in time linear in the text: a digit is
// never a dot, so no \d+ can give back a digit to let the following \.
// match; each run takes every digit there is (PCRE2 itself turns these runs
// possessive). From a given start the match is thus decided by one walk
// along at most four maximal digit runs. Every start inside the same run
// reaches the same run end and fails or succeeds alike, so after a failure
// the next start worth trying is the next run, and the leftmost start of the
// first run that succeeds is where the engine's leftmost match begins. Each
// run is walked by at most four attempts, so the work is at most four
// passes over the text; PCRE2 instead walks the rest of a run again from
// every start inside it, which is quadratic on long runs of digits.
//
// The UTF-16 text is searched directly: the engine sees its UTF-8 form, in
// which every character above U+007F is made of bytes at or above 0x80 and an
// unpaired surrogate becomes a replacement character; none of these is a
// digit, a dot or NUL, so the match, made only of ASCII, has the same
// characters in both forms.
// The engine's text ends at the first NUL, as a C string does; so does this.
std::pair<qsizetype, qsizetype> findIpv4(const QString &text)
{
    const char16_t *s = reinterpret_cast<const char16_t *>(text.constData());
    qsizetype n = 0;
    while (n < text.size() && s[n] != u'\0')
        ++n;

    qsizetype i = 0;
    while (i < n) {
        while (i < n && !isDigit(s[i]))
            ++i;
        if (i == n)
            break;
        const qsizetype start = i;
        qsizetype j = start;
        qsizetype firstRunEnd = -1;
        bool matched = true;
        for (int number = 0; number < 4; ++number) {
            if (number > 0) {
                if (j + 1 < n && s[j] == u'.' && isDigit(s[j + 1])) {
                    ++j;
                } else {
                    matched = false;
                    break;
                }
            }
            while (j < n && isDigit(s[j]))
                ++j;
            if (number == 0)
                firstRunEnd = j;
        }
        if (matched)
            return {start, j};
        i = firstRunEnd;
    }
    return {-1, -1};
}

} // namespace

QString FirstMatch(const QString &text, const QString &pattern)
{
    if (pattern == QLatin1String(IPV4_PATTERN)) {
        const auto [start, end] = findIpv4(text);
        return start < 0 ? QString() : text.mid(start, end - start);
    }
    return FirstMatchByEngine(text, pattern);
}

QString FirstMatchByEngine(const QString &text, const QString &pattern)
{
    regex_t compiled;
    if (regcomp(&compiled, pattern.toUtf8().constData(), 0) != 0)
        return QString(); // nothing was allocated

    // Without flags only ASCII 0-9 are \d (no UTF or UCP mode) and offsets
    // are bytes of the UTF-8 form; the text ends at its first NUL byte.
    const QByteArray subject = text.toUtf8();
    regmatch_t match[2];
    QString result;
    if (regexec(&compiled, subject.constData(), 2, match, 0) == 0) { // else REG_NOMATCH or an error
        const regoff_t start = match[0].rm_so;
        const regoff_t end = match[0].rm_eo;
        if (start >= 0 && end > start)
            result = QString::fromUtf8(subject.constData() + start, qsizetype(end - start));
    }
    regfree(&compiled);
    return result;
}

} // namespace keelstart
