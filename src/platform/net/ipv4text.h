#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <optional>

namespace keelstart {

// IPv4 addresses as text, one way for the whole launcher (the no-Qt router
// helper has its own, as it links nothing of Qt).

// An IPv4 address in host byte order as four unsigned decimal byte values
// with dots between them ("%d.%d.%d.%d", no leading zeros): how the UDP
// component names a sender, how the local and the interfaces' addresses are
// shown. parseDottedQuad reads every such text back to the same address.
QString dottedQuad(quint32 address);

// A strict dotted quad in host byte order: four decimal numbers of at most
// 255, no leading zeros, no sign, no blank, nothing before or after (the
// texts inet_pton accepts, and nothing else). Nothing for any other text,
// also for one with a NUL in it.
std::optional<quint32> parseDottedQuad(QByteArrayView text);
std::optional<quint32> parseDottedQuad(QStringView text);

// Whether the lax numeric forms of inet_aton read `text` as an address
// ("1.2.3", "0177.0.0.1", "0x7f.1", "2130706433", a trailing blank and
// whatever follows it): texts that resolvers take for addresses although
// they are no strict dotted quad. A strict dotted quad is one as well. False
// for a text with a NUL in it.
bool isLaxNumericIpv4(QByteArrayView text);

} // namespace keelstart
