#pragma once

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

namespace keelstart {

class TNMUDP;

// The game server's UDP port, both locally and at the server.
inline constexpr std::uint16_t SERVER_PORT = 61503;

// The 26-byte status query, sent whole and unchanged.
extern const std::array<unsigned char, 26> STATUS_QUERY;

// What a status reply carries, as bytes in the game's code page (Windows-1252).
struct StatusReply
{
    QByteArray version;
    QByteArray sessionName;
};

// Nothing for a datagram of 26 bytes or fewer; otherwise the version text (from
// offset 10 to the first zero byte) and the session name (low bytes of the
// 16-bit units from offset 58, up to the first unit whose low byte is zero).
// Reads no byte at or beyond `length`.
std::optional<StatusReply> ParseStatusReply(const unsigned char *bytes, int length);
// The same for a datagram as received: its bytes and its length.
std::optional<StatusReply> ParseStatusReply(const QByteArray &datagram);

// The status reply of a DataReceived event of `sender`, read there: nothing
// where `numberBytes` is 0 or below (an empty datagram, a failed receive or
// one over 2048 bytes); else the datagram, read whole with ReadBuffer,
// parsed as above. Every receiver of status replies reads them through this.
std::optional<StatusReply> ReceivedStatusReply(TNMUDP &sender, int numberBytes);

// Decodes Windows-1252 bytes for display.
QString fromWindows1252(const QByteArray &bytes);

} // namespace keelstart
