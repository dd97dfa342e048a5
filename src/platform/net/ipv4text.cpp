/*
 * Turns IPv4 addresses in host byte order into dotted text and back. Both parsers share one
 * template, so byte text and UTF-16 text obey the same strict rules, while the lax check leaves
 * the verdict to inet_aton.
 */
#include "ipv4text.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace keelstart {

QString dottedQuad(quint32 address)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}

namespace {

template<typename Char>
std::optional<quint32> parseStrict(const Char *text, qsizetype size)
{
    quint32 address = 0;
    int parts = 0;
    qsizetype at = 0;
    while (parts < 4) {
        if (parts > 0) {
            if (at >= size || text[at] != Char('.'))
                return std::nullopt;
            ++at;
        }
        const qsizetype first = at;
        unsigned value = 0;
        // Stopping after three digits keeps value at 999 or less; in "1234.0.0.1" the 4 is left
        // where a dot is due.
        while (at < size && at - first < 3 && text[at] >= Char('0') && text[at] <= Char('9')) {
            value = value * 10 + unsigned(text[at] - Char('0'));
            ++at;
        }
        const qsizetype digits = at - first;
        if (digits == 0 || value > 255 || (digits > 1 && text[first] == Char('0')))
            return std::nullopt;
        address = address << 8 | value;
        ++parts;
    }
    if (at != size)
        return std::nullopt; // a fourth digit, or anything after the quad
    return address;
}

} // namespace

std::optional<quint32> parseDottedQuad(QByteArrayView text)
{
    return parseStrict(text.data(), text.size());
}

std::optional<quint32> parseDottedQuad(QStringView text)
{
    return parseStrict(text.utf16(), text.size());
}

bool isLaxNumericIpv4(QByteArrayView text)
{
    if (text.isEmpty() || text.contains('\0'))
        return false;
    // inet_aton reads up to a NUL, which a view need not have.
    const QByteArray terminated = text.toByteArray();
    in_addr parsed{};
    return inet_aton(terminated.constData(), &parsed) != 0;
}

} // namespace keelstart
