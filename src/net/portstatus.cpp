#include "portstatus.h"

#include "platform/net/ipv4text.h"
#include "platform/net/localaddress.h"

#include <QDate>
#include <QDateTime>
#include <QStringList>

#include <optional>

namespace keelstart {

bool isPublicIpv4(const QString &address)
{
    const std::optional<quint32> parsed = parseDottedQuad(address);
    if (!parsed)
        return false;
    const quint32 a = *parsed;
    const auto in = [a](quint32 net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8)
             || in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xE0000000, 3));
}

QString portStatusText(const RouterStatus &status, const QString &echoAddress)
{
    using P = RouterStatus::Protocol;
    if (!status.failure.isEmpty())
        return QStringLiteral("Der Router kann nicht gefragt werden: %1. Port 61503 (UDP) bitte im Router von Hand "
                              "freigeben.")
            .arg(status.failure);
    if (status.protocol == P::None)
        return QStringLiteral("Kein Router mit UPnP oder NAT-PMP gefunden. Port 61503 (UDP) bitte im Router von Hand "
                              "freigeben.");
    if (status.switchedOff)
        return QStringLiteral("Der Router (%1) hat NAT-PMP abgeschaltet. Port 61503 (UDP) bitte im Router von Hand "
                              "freigeben oder dort UPnP oder NAT-PMP erlauben.")
            .arg(status.routerAddress);
    if (!isPublicIpv4(status.externalAddress)) {
        const QString named = status.externalAddress.isEmpty()
                                  ? QString()
                                  : QStringLiteral(" (%1)").arg(status.externalAddress);
        return QStringLiteral("Der Router hat keine öffentliche Adresse%1: Mitspieler aus dem Internet erreichen "
                              "diesen Rechner nicht, auch nicht mit Freigabe.")
            .arg(named);
    }

    const QString how = status.protocol == P::Upnp ? QStringLiteral("UPnP") : QStringLiteral("NAT-PMP");
    const QString router = status.routerAddress.isEmpty() ? QString()
                                                          : QStringLiteral(", Router ") + status.routerAddress;
    // A lease that ends on another day names the day.
    const QDateTime until = status.until.toLocalTime();
    const QString lease = status.permanent ? QStringLiteral("dauerhaft")
                          : until.date() == QDate::currentDate()
                              ? QStringLiteral("bis ") + until.toString(u"HH:mm")
                              : QStringLiteral("bis ") + until.toString(u"d.M. HH:mm");
    QString text;
    switch (status.mapping) {
    case RouterStatus::Mapping::Ours:
        text = QStringLiteral("Port 61503 ist freigegeben (%1%2, %3).").arg(how, router, lease);
        break;
    case RouterStatus::Mapping::Foreign:
        text = QStringLiteral("Port 61503 geht schon an diesen Rechner, über die Freigabe eines anderen Programms "
                              "(%1, %2).")
                   .arg(how, lease);
        break;
    case RouterStatus::Mapping::Other:
        text = QStringLiteral("Port 61503 ist nicht freigegeben. Er geht an %1.").arg(status.mappedTo);
        break;
    case RouterStatus::Mapping::None:
        text = QStringLiteral("Port 61503 ist nicht freigegeben.");
        break;
    }
    // A refusal to renew a mapping that still holds changes nothing for
    // the players; it is left out, so that the line stays whole.
    if (!status.refusal.isEmpty() && status.mapping != RouterStatus::Mapping::Ours)
        text += QStringLiteral(" Der Router lehnt ab: %1.").arg(status.refusal);
    if (isPublicIpv4(echoAddress) && echoAddress != status.externalAddress) {
        // The addresses are named where the line has room for them: every
        // verdict must stay whole in its three lines.
        if (text.size() <= 40)
            text += QStringLiteral(" Im Internet erscheint %1, nicht %2: ein zweiter Router steht dazwischen "
                                   "(doppeltes NAT).")
                        .arg(echoAddress, status.externalAddress);
        else
            text += QStringLiteral(" Ein zweiter Router steht davor (doppeltes NAT).");
    }
    return text;
}

QList<InterfaceAddress> vpnAddresses(const QList<InterfaceAddress> &interfaces)
{
    static const char *const prefixes[] = {"wg", "tun", "tap", "tailscale", "zt"};
    QList<InterfaceAddress> result;
    for (const InterfaceAddress &candidate : interfaces) {
        if (candidate.loopback || !candidate.up)
            continue;
        for (const char *prefix : prefixes) {
            if (candidate.interfaceName.startsWith(QLatin1String(prefix))) {
                result.append(candidate);
                break;
            }
        }
    }
    return result;
}

QString vpnAddressText()
{
    const QList<InterfaceAddress> all = interfaceAddresses();
    QStringList lines;
    for (const InterfaceAddress &vpn : vpnAddresses(all))
        lines.append(vpn.interfaceName + QStringLiteral(": ") + vpn.address);
    return lines.join(u'\n');
}

PortStatus::PortStatus(QObject *owner) : QObject(owner), m_mapper(new PortMapper(this))
{
    connect(m_mapper, &PortMapper::finished, this, [this] {
        m_line = Line::Verdict;
        // Behind a shared address a VPN is the way in: its addresses are named.
        const QString vpn = vpnAddressText();
        m_toolTip = vpn.isEmpty() ? QString() : QStringLiteral("VPN-Adressen dieses Rechners:\n") + vpn;
        update();
    });
}

void PortStatus::start(PortAction action, const QString &lanAddress)
{
    m_mapper->start(action, lanAddress);
    m_line = Line::Asking;
    update();
}

void PortStatus::refresh(bool map, const QString &lanAddress)
{
    if (m_mapper->reporting()) {
        m_line = Line::Asking;
        update();
        return;
    }
    start(map ? PortAction::Map : PortAction::Query, lanAddress);
}

void PortStatus::setMapping(bool map, const QString &lanAddress)
{
    start(map ? PortAction::Map : PortAction::Unmap, lanAddress);
}

void PortStatus::hide()
{
    m_mapper->cancel();
    m_line = Line::Empty;
    update();
}

void PortStatus::leave()
{
    // A query goes with its line; a mapping job finishes whatever happens
    // next, and reports should the launcher stay (a start that failed); a
    // verdict already shown stays.
    if (m_mapper->running() && m_mapper->action() == PortAction::Query)
        hide();
}

void PortStatus::setEchoAddress(const QString &address)
{
    m_echo = address;
    update();
}

void PortStatus::update()
{
    QString text;
    switch (m_line) {
    case Line::Empty:
        break;
    case Line::Asking:
        text = QStringLiteral("Router wird gefragt ...");
        break;
    case Line::Verdict:
        text = portStatusText(m_mapper->lastStatus(), m_echo);
        break;
    }
    if (text == m_text && m_toolTip == m_shownToolTip)
        return;
    m_text = text;
    m_shownToolTip = m_toolTip;
    emit changed();
}

} // namespace keelstart
