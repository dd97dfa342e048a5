#include "firstmatch.h"

// PCRE2's POSIX wrapper; its regcomp/regexec/regfree are macros for the
// pcre2_ functions. glibc's <regex.h> must not be included here: its
// functions have the same names and would take POSIX extended syntax, in
// which \d is no digit class.
#include <pcre2posix.h>

#include <QByteArray>

namespace keelstart {

namespace {

// Runs a compiled pattern over the UTF-8 bytes of `text` without flags: only
// ASCII 0-9 are \d (no UTF or UCP mode), offsets are bytes. The text ends at
// its first NUL byte, as a C string does.
QString execute(const regex_t &compiled, const QByteArray &text)
{
    regmatch_t match[2];
    if (regexec(&compiled, text.constData(), 2, match, 0) != 0) // REG_NOMATCH or an error
        return QString();
    const regoff_t start = match[0].rm_so;
    const regoff_t end = match[0].rm_eo;
    if (start < 0 || end <= start)
        return QString();
    return QString::fromUtf8(text.constData() + start, qsizetype(end - start));
}

// The compiled IPV4_PATTERN, made once per thread: the enable rules ask for it
// at every idle update, and a compiled form carries its own match data, so it
// must not be shared between threads. It matches exactly as a fresh compile.
class CompiledIpv4
{
public:
    CompiledIpv4() { m_ok = regcomp(&m_regex, IPV4_PATTERN, 0) == 0; }
    ~CompiledIpv4()
    {
        if (m_ok)
            regfree(&m_regex);
    }
    CompiledIpv4(const CompiledIpv4 &) = delete;
    CompiledIpv4 &operator=(const CompiledIpv4 &) = delete;

    const regex_t *get() const { return m_ok ? &m_regex : nullptr; }

private:
    regex_t m_regex{};
    bool m_ok = false;
};

} // namespace

QString FirstMatch(const QString &text, const QString &pattern)
{
    const QByteArray subject = text.toUtf8();

    if (pattern == QLatin1String(IPV4_PATTERN)) {
        thread_local const CompiledIpv4 ipv4;
        if (const regex_t *compiled = ipv4.get())
            return execute(*compiled, subject);
    }

    regex_t compiled;
    if (regcomp(&compiled, pattern.toUtf8().constData(), 0) != 0)
        return QString(); // nothing was allocated
    const QString result = execute(compiled, subject);
    regfree(&compiled);
    return result;
}

} // namespace keelstart
