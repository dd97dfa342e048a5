// ParseStatusReply on any datagram, by its bytes and length and as received:
// it reads nothing beyond the length (AddressSanitizer sees the exact-size
// buffer libFuzzer hands over), and its result is checked against the layout
// it reads.
#include "net/statusquery.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 4096)
        return 0;
    const int length = int(size);
    const std::optional<keelstart::StatusReply> reply = keelstart::ParseStatusReply(data, length);
    // The datagram as received, without a copy: the same result, and still
    // nothing read beyond it.
    const std::optional<keelstart::StatusReply> received = keelstart::ParseStatusReply(
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (received.has_value() != reply.has_value()
        || (reply && (received->version != reply->version || received->sessionName != reply->sessionName)))
        __builtin_trap();
    if (length <= 26) {
        if (reply)
            __builtin_trap();
        return 0;
    }
    if (!reply)
        __builtin_trap();

    // The version: offset 10 up to the first zero byte or the end.
    const void *zero = std::memchr(data + 10, 0, size_t(length - 10));
    const int versionEnd = zero ? int(static_cast<const std::uint8_t *>(zero) - data) : length;
    if (reply->version.size() != versionEnd - 10
        || std::memcmp(reply->version.constData(), data + 10, size_t(versionEnd - 10)) != 0)
        __builtin_trap();

    // The name: low bytes of the units from offset 58 up to a zero one.
    const int units = length > 58 ? (length - 58) / 2 : 0;
    int i = 0;
    while (i < units && data[58 + 2 * i] != 0)
        ++i;
    if (reply->sessionName.size() != i)
        __builtin_trap();
    for (int k = 0; k < i; ++k) {
        if (static_cast<std::uint8_t>(reply->sessionName.at(k)) != data[58 + 2 * k])
            __builtin_trap();
    }
    return 0;
}
