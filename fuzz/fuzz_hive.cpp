// The hive reader on any bytes: it must not crash, and a file that parses
// must be written back byte for byte (nothing of it may be lost), and what is
// written must parse again to the same values.
#include "settings/hive.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <cstdio>

using keelstart::hive::Hive;
using keelstart::hive::ParseError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    ParseError error;
    const std::optional<Hive> hive = Hive::parse(bytes, &error);
    if (!hive) {
        if (error.line < 1 || error.reason.isEmpty()) {
            std::fprintf(stderr, "rejected without a line and a reason\n");
            std::abort();
        }
        return 0;
    }
    const QByteArray written = hive->toBytes();
    if (written != bytes) {
        std::fprintf(stderr, "round trip changed the file: %lld bytes in, %lld out\n",
                     qlonglong(bytes.size()), qlonglong(written.size()));
        std::abort();
    }
    return 0;
}
