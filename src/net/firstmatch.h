#pragma once

#include <QString>

namespace keelstart {

// Four runs of decimal digits with dots between them, in Perl syntax. No
// anchors and no range check: it accepts and extracts, it does not validate.
inline constexpr char IPV4_PATTERN[] = R"(\d+\.\d+\.\d+\.\d+)";

// The part of `text` that `pattern` matches first (leftmost), or empty text
// when the pattern does not compile or nothing matches. Matching works on the
// UTF-8 bytes of `text` up to its first NUL; only ASCII 0-9 are digits. Keeps
// nothing between calls and may be called from anywhere. For IPV4_PATTERN it
// takes time linear in the text; its result is always FirstMatchByEngine's.
QString FirstMatch(const QString &text, const QString &pattern);

// The general path: compiles `pattern` with PCRE2's POSIX interface, runs it
// with two match slots and frees it again, on every call. For any pattern,
// and the reference that FirstMatch's fast path must equal.
QString FirstMatchByEngine(const QString &text, const QString &pattern);

} // namespace keelstart
