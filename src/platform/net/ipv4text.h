#pragma once

#include <QString>

namespace keelstart {

// An IPv4 address in host byte order as four unsigned decimal byte values
// with dots between them ("%d.%d.%d.%d", no leading zeros): how the UDP
// component names a sender and how the local address is shown.
inline QString dottedQuad(quint32 address)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}

} // namespace keelstart
