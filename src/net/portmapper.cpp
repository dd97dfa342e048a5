#include "portmapper.h"

#include "platform/process/helperprogram.h"

#include "platform/net/localaddress.h"
#include "statusquery.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QTimer>

#include <string>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace keelstart {

namespace {

// A report is a few short lines; anything longer is no report.
constexpr qsizetype MaxReport = 4096;

bool parseIpv4(const char *text, in_addr &address)
{
    return text && inet_pton(AF_INET, text, &address) == 1;
}

// A strict dotted quad other than 0.0.0.0, or empty text.
std::string validAddress(const char *text)
{
    in_addr address{};
    if (!parseIpv4(text, address) || address.s_addr == 0)
        return {};
    char buffer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, buffer, sizeof buffer);
    return buffer;
}

const char HelperName[] = "keelstart-router";

QString &helperSetting()
{
    // Beside the executable, else in ../lib/keelstart/, as every helper.
    static QString path = helperProgramPath(QLatin1String(HelperName));
    return path;
}

const char *actionName(PortAction action)
{
    switch (action) {
    case PortAction::Map: return "map";
    case PortAction::Unmap: return "unmap";
    case PortAction::Query: break;
    }
    return "query";
}

} // namespace

// ---------------------------------------------------------------------------

bool isPublicIpv4(const QString &address)
{
    in_addr parsed{};
    if (!parseIpv4(address.toLatin1().constData(), parsed))
        return false;
    const quint32 a = ntohl(parsed.s_addr);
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
    QList<InterfaceAddress> all;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            InterfaceAddress address;
            address.interfaceName = interface.name();
            address.address = entry.ip().toString();
            address.up = interface.flags().testFlag(QNetworkInterface::IsUp);
            address.loopback = interface.flags().testFlag(QNetworkInterface::IsLoopBack);
            all.append(address);
        }
    }
    QStringList lines;
    for (const InterfaceAddress &vpn : vpnAddresses(all))
        lines.append(vpn.interfaceName + QStringLiteral(": ") + vpn.address);
    return lines.join(u'\n');
}

bool decodeRouterStatus(const QByteArray &report, RouterStatus &status)
{
    if (report.size() > MaxReport || !report.endsWith('\n'))
        return false;
    RouterStatus result;
    int fields = 0;
    const QList<QByteArray> lines = report.left(report.size() - 1).split('\n');
    for (const QByteArray &line : lines) {
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0)
            return false;
        const QByteArray key = line.left(equals);
        const QByteArray value = line.mid(equals + 1);
        const auto address = [&value](QString &into) {
            if (value.isEmpty())
                return true;
            if (validAddress(value.constData()) != value.toStdString())
                return false;
            into = QString::fromLatin1(value);
            return true;
        };
        bool ok = true;
        if (key == "protocol") {
            if (value == "upnp")
                result.protocol = RouterStatus::Protocol::Upnp;
            else if (value == "natpmp")
                result.protocol = RouterStatus::Protocol::NatPmp;
            else
                ok = value == "none";
        } else if (key == "router") {
            ok = address(result.routerAddress);
        } else if (key == "external") {
            ok = address(result.externalAddress);
        } else if (key == "mapping") {
            if (value == "ours")
                result.mapping = RouterStatus::Mapping::Ours;
            else if (value == "foreign")
                result.mapping = RouterStatus::Mapping::Foreign;
            else if (value == "other")
                result.mapping = RouterStatus::Mapping::Other;
            else
                ok = value == "none";
        } else if (key == "mappedto") {
            const qsizetype colon = value.indexOf(':');
            const QByteArray host = colon < 0 ? value : value.left(colon);
            ok = value.isEmpty() || validAddress(host.constData()) == host.toStdString();
            if (ok && colon >= 0) {
                const int port = value.mid(colon + 1).toInt(&ok);
                ok = ok && port > 0 && port < 65536;
            }
            result.mappedTo = QString::fromLatin1(value);
        } else if (key == "permanent") {
            ok = value == "0" || value == "1";
            result.permanent = value == "1";
        } else if (key == "until") {
            const qlonglong seconds = value.toLongLong(&ok);
            if (ok && seconds > 0)
                result.until = QDateTime::fromSecsSinceEpoch(seconds);
        } else if (key == "refusal") {
            // Our own text: a number and a library's fixed wording.
            ok = value.size() <= 200;
            result.refusal = QString::fromUtf8(value);
        } else if (key == "off") {
            ok = value == "0" || value == "1";
            result.switchedOff = value == "1";
        } else {
            ok = false;
        }
        if (!ok)
            return false;
        ++fields;
    }
    if (fields != 9)
        return false;
    if (result.mapping == RouterStatus::Mapping::Other && result.mappedTo.isEmpty())
        return false;
    status = result;
    return true;
}

QString routerHelper()
{
    return helperSetting();
}

void setRouterHelper(const QString &path)
{
    helperSetting() = path;
}

// ---------------------------------------------------------------------------

PortMapper::PortMapper(QObject *owner) : QObject(owner), m_deadline(new QTimer(this))
{
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, [this] { finish(true); });
}

PortMapper::~PortMapper()
{
    // A mapping job is left to finish on its own: the launcher may be ending
    // with the game already started.
    endChild(m_action == PortAction::Query);
}

void PortMapper::start(PortAction action, const QString &lanAddress)
{
    if (running() && m_action != PortAction::Query) {
        m_queued = Queued{action, lanAddress};
        m_quiet = false;
        return;
    }
    endChild(true);
    spawn(action, lanAddress);
}

void PortMapper::report(const RouterStatus &status)
{
    m_last = status;
    emit finished(m_last);
}

void PortMapper::spawn(PortAction action, const QString &lanAddress)
{
    ++m_generation;
    m_action = action;
    m_quiet = false;
    m_queued.reset();
    if (qEnvironmentVariableIsSet("KEELSTART_NO_ROUTER")) {
        // Nothing is sent; the answer comes as from a job, from the loop.
        QTimer::singleShot(0, this, [this, generation = m_generation] {
            if (generation == m_generation)
                report(RouterStatus());
        });
        return;
    }
    const auto failed = [this](int error) {
        RouterStatus status;
        status.failure = QString::fromLocal8Bit(std::strerror(error));
        if (error == ENOENT)
            status.failure = QStringLiteral("%1 fehlt, bitte Keelstart neu installieren")
                                 .arg(QFileInfo(routerHelper()).fileName());
        // Reported from the loop, as a job's answer would be.
        QTimer::singleShot(0, this, [this, status, generation = m_generation] {
            if (generation == m_generation)
                report(status);
        });
    };
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        failed(errno);
        return;
    }
    const QByteArray helper = QFile::encodeName(routerHelper());
    const QByteArray lan = lanAddress.isEmpty() ? QByteArray("-") : lanAddress.toLatin1();
    const QByteArray budget = QByteArray::number(ROUTER_HELPER_BUDGET_MS);
    const QByteArray launcher = QByteArray::number(qint64(getpid()));
    char *argv[] = {const_cast<char *>(helper.constData()), const_cast<char *>(actionName(action)),
                    const_cast<char *>(lan.constData()), const_cast<char *>(budget.constData()),
                    const_cast<char *>(launcher.constData()), nullptr};

    posix_spawn_file_actions_t files;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, fds[1], 1);
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGALRM, SIGCHLD})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A mapping job keeps out of the terminal's session, so that the
    // signals that end the launcher there do not cut it short.
    if (action != PortAction::Query)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);
    pid_t child = -1;
    const int error = posix_spawn(&child, helper.constData(), &files, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (error != 0) {
        ::close(fds[0]);
        failed(error);
        return;
    }
    m_child = child;
    m_readFd = fds[0];
    fcntl(m_readFd, F_SETFL, fcntl(m_readFd, F_GETFL) | O_NONBLOCK);
    m_report.clear();
    m_notifier = new QSocketNotifier(m_readFd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { readReport(); });
    m_deadline->start(ROUTER_TIMEOUT_MS);
}

void PortMapper::readReport()
{
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(m_readFd, buffer, sizeof buffer);
        if (n > 0) {
            m_report.append(buffer, n);
            if (m_report.size() > MaxReport) {
                m_report.clear();
                finish(true);
                return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        finish(false); // end of the report, or a broken pipe
        return;
    }
}

void PortMapper::finish(bool timedOut)
{
    const QByteArray text = m_report;
    const bool quiet = m_quiet;
    m_exitStatus = -1;
    if (!timedOut && m_child > 0) {
        // The end of the pipe comes as the helper's process ends.
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(m_child, &status, 0)) < 0 && errno == EINTR) {
        }
        if (r == m_child) {
            m_exitStatus = status;
            m_child = -1;
        }
    }
    endChild(true); // it has ended, or has run out of time
    RouterStatus status;
    if (timedOut || !decodeRouterStatus(text, status))
        status = RouterStatus();
    if (m_queued) {
        const Queued next = *m_queued;
        spawn(next.action, next.lanAddress);
        return;
    }
    if (quiet) {
        m_last = status;
        return;
    }
    report(status);
}

void PortMapper::cancel()
{
    ++m_generation; // an answer already on its way from the loop is dropped
    m_queued.reset();
    if (!running())
        return;
    if (m_action == PortAction::Query)
        endChild(true);
    else
        m_quiet = true;
}

void PortMapper::endChild(bool kill)
{
    m_deadline->stop();
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    if (m_readFd >= 0) {
        ::close(m_readFd);
        m_readFd = -1;
    }
    if (m_child > 0 && kill) {
        ::kill(m_child, SIGKILL);
        while (::waitpid(m_child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    m_child = -1;
    m_report.clear();
}

// ---------------------------------------------------------------------------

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
