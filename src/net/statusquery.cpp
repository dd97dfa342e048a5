#include "statusquery.h"

#include "platform/net/udp.h"

#include <algorithm>
#include <limits>

namespace keelstart {

const std::array<unsigned char, 26> STATUS_QUERY = {
    0x00, 0x00,             // zero
    0x1A, 0x00,             // total length, 26, little-endian
    0xD7, 0x9F, 0xFF, 0xFF, // fixed value
    0x00, 0x01,             // fixed value
    // {2C25DAF8-7666-445B-9970-B87E9E0F3E9E} in Windows byte order
    0xF8, 0xDA, 0x25, 0x2C, 0x66, 0x76, 0x5B, 0x44,
    0x99, 0x70, 0xB8, 0x7E, 0x9E, 0x0F, 0x3E, 0x9E,
};

namespace {
constexpr int VersionOffset = 10;
constexpr int NameOffset = 58;
} // namespace

std::optional<StatusReply> ParseStatusReply(const unsigned char *bytes, int length)
{
    if (bytes == nullptr || length <= int(STATUS_QUERY.size()))
        return std::nullopt;

    StatusReply reply;

    // The version runs to its zero byte or to the end of the datagram; it may
    // run on into the bytes that are also read as the session name.
    int end = VersionOffset;
    while (end < length && bytes[end] != 0)
        ++end;
    reply.version = QByteArray(reinterpret_cast<const char *>(bytes + VersionOffset), end - VersionOffset);

    // 16-bit little-endian units; each gives its low byte. An odd last byte
    // belongs to no unit.
    const int units = length > NameOffset ? (length - NameOffset) / 2 : 0;
    reply.sessionName.reserve(units);
    for (int i = 0; i < units; ++i) {
        const unsigned char low = bytes[NameOffset + 2 * i];
        if (low == 0)
            break;
        reply.sessionName.append(char(low));
    }
    return reply;
}

std::optional<StatusReply> ParseStatusReply(const QByteArray &datagram)
{
    // A datagram is at most 2048 bytes (TNMUDP::MaxDatagram); a longer array
    // is read only as far as an int counts.
    const int length = int(std::min<qsizetype>(datagram.size(), std::numeric_limits<int>::max()));
    return ParseStatusReply(reinterpret_cast<const unsigned char *>(datagram.constData()), length);
}

std::optional<StatusReply> ReceivedStatusReply(TNMUDP &sender, int numberBytes)
{
    if (numberBytes <= 0)
        return std::nullopt;
    QByteArray datagram;
    int length = 0;
    sender.ReadBuffer(datagram, length);
    datagram.truncate(length);
    return ParseStatusReply(datagram);
}

QString fromWindows1252(const QByteArray &bytes)
{
    // 0x80-0x9F; the five bytes that Windows-1252 leaves undefined map to the
    // control code points of the same value, as Windows' own conversion does.
    static constexpr char16_t high[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80-87
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, // 88-8F
        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90-97
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, // 98-9F
    };
    QString text(bytes.size(), Qt::Uninitialized);
    QChar *out = text.data();
    for (const char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        *out++ = QChar(b >= 0x80 && b < 0xA0 ? high[b - 0x80] : char16_t(b));
    }
    return text;
}

} // namespace keelstart
