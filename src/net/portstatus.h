#pragma once

// The router line of the window: the verdict on port 61503 in words, made
// of what the router jobs (portmapper.h) report and the echo page's address,
// and the VPN addresses of its tooltip.

#include "net/portmapper.h"
#include "net/routerstatus.h"

#include <QList>
#include <QObject>
#include <QString>

namespace keelstart {

struct InterfaceAddress;

// The line the window shows for `status`. `echoAddress` is the Internet
// address the echo page found (may be empty); a public router address that
// differs from it means a second router in between.
QString portStatusText(const RouterStatus &status, const QString &echoAddress);

// True for a strict dotted quad outside 0/8, 10/8, 100.64/10, 127/8,
// 169.254/16, 172.16/12, 192.168/16 and 224/3: an address other players on
// the Internet can send to.
bool isPublicIpv4(const QString &address);

// The IPv4 addresses of VPN interfaces (WireGuard, tun/tap, Tailscale,
// ZeroTier), told by the interface's name, among `interfaces`.
QList<InterfaceAddress> vpnAddresses(const QList<InterfaceAddress> &interfaces);
// The same for this computer's interfaces, as "name: address" lines.
QString vpnAddressText();

// The router line of the window: the running job, the last status and the
// echo page's address, and the one text made of them. The window shows
// text() and toolTip() whenever changed() is emitted, and nothing else.
class PortStatus : public QObject
{
    Q_OBJECT
public:
    explicit PortStatus(QObject *owner);

    // The server's addresses are shown: asks (or maps, with `map`) unless a
    // job is under way, which then gives the line.
    void refresh(bool map, const QString &lanAddress);
    // The box changed: maps or removes Keelstart's mapping.
    void setMapping(bool map, const QString &lanAddress);
    // The line goes: a query ends, a mapping job finishes unreported.
    void hide();
    // The launcher is about to end (the game starts): a query ends and its
    // line goes; a mapping job goes on, and reports if the launcher stays; a
    // verdict already shown stays.
    void leave();
    void setEchoAddress(const QString &address);

    QString text() const { return m_text; }
    QString toolTip() const { return m_toolTip; }
    bool running() const { return m_mapper->running(); }

signals:
    void changed();

private:
    enum class Line { Empty, Asking, Verdict };
    void start(PortAction action, const QString &lanAddress);
    void update();

    PortMapper *m_mapper;
    Line m_line = Line::Empty;
    QString m_echo;
    QString m_text;
    QString m_toolTip;
    QString m_shownToolTip;
};

} // namespace keelstart
