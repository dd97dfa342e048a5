// FirstMatch with IPV4_PATTERN against PCRE2 itself (FirstMatchByEngine) on
// any text, long ones included: the results must be the same. The first byte
// chooses how the rest becomes text: as UTF-8 (invalid sequences become
// U+FFFD), as Latin-1 (every byte one character), or as raw UTF-16 units
// (lone surrogates included).
#include "net/firstmatch.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const char *rest = reinterpret_cast<const char *>(data + 1);
    const qsizetype length = qsizetype(size - 1);
    QString text;
    switch (data[0] % 3) {
    case 0:
        text = QString::fromUtf8(rest, length);
        break;
    case 1:
        text = QString::fromLatin1(rest, length);
        break;
    default:
        text = QString(length / 2, Qt::Uninitialized);
        std::memcpy(text.data(), rest, size_t(length / 2) * 2); // rest need not be aligned
        break;
    }
    const QString pattern = QString::fromLatin1(keelstart::IPV4_PATTERN);
    const QString fast = keelstart::FirstMatch(text, pattern);
    const QString engine = keelstart::FirstMatchByEngine(text, pattern);
    if (fast != engine) {
        std::fprintf(stderr, "FirstMatch gave \"%s\", PCRE2 \"%s\"\n", qPrintable(fast),
                     qPrintable(engine));
        std::abort();
    }
    return 0;
}
