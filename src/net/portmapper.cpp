#include "portmapper.h"

#include "platform/localaddress.h"
#include "statusquery.h"

#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QTimer>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace keelstart {

namespace {

// A report is a few short lines; anything longer is no report.
constexpr qsizetype MaxReport = 4096;

const char PortText[] = "61503";
const char LeaseText[] = "21600";
static_assert(MAP_LEASE_SECONDS == 21600);
static_assert(SERVER_PORT == 61503);

// UPnP's answer to a lease the router does not support: only permanent ones.
constexpr int OnlyPermanentLeasesSupported = 725;
constexpr int NoSuchEntryInArray = 714;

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

// The child's report, kept in plain types: after a fork in a program with
// threads, the child keeps away from Qt's locks (time zones, logging).
struct Report
{
    std::string protocol = "none";
    std::string router;
    std::string external;
    std::string mapping = "none";
    std::string mappedTo;
    bool permanent = false;
    long long until = 0;
    std::string refusal;

    std::string encode() const
    {
        std::string text;
        text += "protocol=" + protocol + '\n';
        text += "router=" + router + '\n';
        text += "external=" + external + '\n';
        text += "mapping=" + mapping + '\n';
        text += "mappedto=" + mappedTo + '\n';
        text += std::string("permanent=") + (permanent ? "1" : "0") + '\n';
        text += "until=" + std::to_string(until) + '\n';
        text += "refusal=" + refusal + '\n';
        return text;
    }
};

long long nowSeconds()
{
    return static_cast<long long>(std::time(nullptr));
}

// The host of "http://host:port/path", if it is a dotted quad.
std::string hostOfUrl(const char *url)
{
    if (!url)
        return {};
    const char *start = std::strstr(url, "://");
    if (!start)
        return {};
    start += 3;
    const char *end = start;
    while (*end && *end != ':' && *end != '/')
        ++end;
    return validAddress(std::string(start, end).c_str());
}

std::string upnpErrorText(int code)
{
    const char *text = code > 0 ? strupnperror(code) : nullptr;
    std::string result = std::to_string(code);
    if (text)
        result += std::string(" ") + text;
    return result;
}

// ---------------------------------------------------------------------------
// UPnP-IGD

struct Igd
{
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[64] = {};
    bool found = false;

    ~Igd() { FreeUPNPUrls(&urls); }
};

void readMapping(const Igd &igd, const std::string &lanAddress, Report &report)
{
    char client[64] = {}, port[16] = {}, desc[128] = {}, enabled[8] = {}, lease[32] = {};
    const int r = UPNP_GetSpecificPortMappingEntry(igd.urls.controlURL, igd.data.first.servicetype, PortText,
                                                   "UDP", nullptr, client, port, desc, enabled, lease);
    report.mapping = "none";
    report.mappedTo.clear();
    report.permanent = false;
    report.until = 0;
    if (r != UPNPCOMMAND_SUCCESS)
        return; // 714 NoSuchEntryInArray, or no usable answer
    const std::string to = validAddress(client);
    if (to.empty())
        return;
    char *end = nullptr;
    const long internalPort = std::strtol(port, &end, 10);
    if (to == lanAddress && internalPort == SERVER_PORT) {
        report.mapping = "ours";
        const long long seconds = std::strtoll(lease, &end, 10);
        if (seconds <= 0)
            report.permanent = true;
        else
            report.until = nowSeconds() + std::min<long long>(seconds, 366LL * 24 * 3600);
        return;
    }
    report.mapping = "other";
    report.mappedTo = to;
    if (internalPort != SERVER_PORT && internalPort > 0 && internalPort < 65536)
        report.mappedTo += ':' + std::to_string(internalPort);
}

bool upnpExchange(PortAction action, std::string lanAddress, int discoveryMs, Report &report)
{
    // One search, for routers: upnpDiscover() would search for four kinds of
    // device in turn and wait the full delay for each that nobody answers.
    // IGDv2 routers answer a search for version 1 too.
    static const char *const routers[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1", nullptr};
    int error = 0;
    UPNPDev *devices =
        upnpDiscoverDevices(routers, discoveryMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error, 0);
    if (!devices)
        return false;
    Igd igd;
    const int valid = UPNP_GetValidIGD(devices, &igd.urls, &igd.data, igd.lan, sizeof igd.lan);
    freeUPNPDevlist(devices);
    // 1: a connected IGD; 2: an IGD that says it is not connected, as a
    // router without a public address does. Anything else is no router.
    if ((valid != 1 && valid != 2) || !igd.urls.controlURL)
        return false;

    report.protocol = "upnp";
    report.router = hostOfUrl(igd.urls.controlURL);
    if (lanAddress.empty())
        lanAddress = validAddress(igd.lan);

    char external[64] = {};
    if (UPNP_GetExternalIPAddress(igd.urls.controlURL, igd.data.first.servicetype, external) == UPNPCOMMAND_SUCCESS)
        report.external = validAddress(external);

    readMapping(igd, lanAddress, report);
    if (action == PortAction::Map && report.mapping != "other" && !lanAddress.empty()) {
        int r = UPNP_AddPortMapping(igd.urls.controlURL, igd.data.first.servicetype, PortText, PortText,
                                    lanAddress.c_str(), MAP_DESCRIPTION, "UDP", nullptr, LeaseText);
        if (r == OnlyPermanentLeasesSupported)
            r = UPNP_AddPortMapping(igd.urls.controlURL, igd.data.first.servicetype, PortText, PortText,
                                    lanAddress.c_str(), MAP_DESCRIPTION, "UDP", nullptr, "0");
        if (r != UPNPCOMMAND_SUCCESS)
            report.refusal = upnpErrorText(r);
        readMapping(igd, lanAddress, report);
    } else if (action == PortAction::Unmap && report.mapping == "ours") {
        const int r = UPNP_DeletePortMapping(igd.urls.controlURL, igd.data.first.servicetype, PortText, "UDP",
                                             nullptr);
        if (r != UPNPCOMMAND_SUCCESS && r != NoSuchEntryInArray)
            report.refusal = upnpErrorText(r);
        readMapping(igd, lanAddress, report);
    }
    return true;
}

// ---------------------------------------------------------------------------
// NAT-PMP

// libnatpmp resends on its own for about two minutes; here the wait ends at
// `deadline` (seconds since the epoch as a double, from CLOCK_MONOTONIC).
double monotonicNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int natpmpAwait(natpmp_t &natpmp, natpmpresp_t &response, double deadline)
{
    for (;;) {
        const int r = readnatpmpresponseorretry(&natpmp, &response);
        if (r != NATPMP_TRYAGAIN)
            return r;
        const double remaining = deadline - monotonicNow();
        if (remaining <= 0)
            return NATPMP_TRYAGAIN;
        timeval retry{};
        double wait = remaining;
        if (getnatpmprequesttimeout(&natpmp, &retry) == 0)
            wait = std::min(wait, std::max(0.0, double(retry.tv_sec) + double(retry.tv_usec) / 1e6));
        pollfd fd{natpmp.s, POLLIN, 0};
        poll(&fd, 1, int(wait * 1000) + 1);
    }
}

// The result code of a NAT-PMP answer, as the library folds it into its own.
int natpmpResultCode(int r)
{
    switch (r) {
    case NATPMP_ERR_UNSUPPORTEDVERSION: return 1;
    case NATPMP_ERR_NOTAUTHORIZED: return 2;
    case NATPMP_ERR_NETWORKFAILURE: return 3;
    case NATPMP_ERR_OUTOFRESOURCES: return 4;
    case NATPMP_ERR_UNSUPPORTEDOPCODE: return 5;
    default: return 0;
    }
}

bool isRouterAnswer(int r)
{
    return r == 0 || natpmpResultCode(r) != 0 || r == NATPMP_ERR_UNDEFINEDERROR;
}

bool natpmpExchange(PortAction action, double deadline, Report &report)
{
    natpmp_t natpmp;
    if (initnatpmp(&natpmp, 0, 0) != 0)
        return false;
    natpmpresp_t response{};
    bool answered = false;
    if (sendpublicaddressrequest(&natpmp) >= 0) {
        const int r = natpmpAwait(natpmp, response, deadline);
        answered = isRouterAnswer(r);
        if (r == 0 && response.type == NATPMP_RESPTYPE_PUBLICADDRESS) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &response.pnu.publicaddress.addr, text, sizeof text);
            report.external = validAddress(text);
        }
        // Result 3 (network failure): the router names no address of its own.
    }
    if (!answered) {
        closenatpmp(&natpmp);
        return false;
    }
    report.protocol = "natpmp";
    {
        in_addr gateway{};
        gateway.s_addr = natpmp.gateway;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &gateway, text, sizeof text);
        report.router = validAddress(text);
    }

    // NAT-PMP cannot be asked about a mapping without making one: a query
    // knows of none.
    if (action == PortAction::Map || action == PortAction::Unmap) {
        const bool map = action == PortAction::Map;
        if (sendnewportmappingrequest(&natpmp, NATPMP_PROTOCOL_UDP, SERVER_PORT, map ? SERVER_PORT : 0,
                                      map ? MAP_LEASE_SECONDS : 0) >= 0) {
            const int r = natpmpAwait(natpmp, response, deadline);
            if (r == 0 && map) {
                if (response.pnu.newportmapping.mappedpublicport == SERVER_PORT
                    && response.pnu.newportmapping.lifetime > 0) {
                    report.mapping = "ours";
                    report.until = nowSeconds() + response.pnu.newportmapping.lifetime;
                } else {
                    // Another public port is of no use: the players' game
                    // sends to 61503. The offered mapping is given back.
                    report.refusal = "er bietet nur Port "
                                     + std::to_string(response.pnu.newportmapping.mappedpublicport);
                    sendnewportmappingrequest(&natpmp, NATPMP_PROTOCOL_UDP, SERVER_PORT, 0, 0);
                    natpmpAwait(natpmp, response, std::min(deadline, monotonicNow() + 0.5));
                }
            } else if (r != 0) {
                const int code = natpmpResultCode(r);
                report.refusal = code ? "NAT-PMP " + std::to_string(code) : std::string("NAT-PMP ohne Antwort");
            }
        }
    }
    closenatpmp(&natpmp);
    return true;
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
    if (status.protocol == P::None)
        return QStringLiteral("Kein Router mit UPnP oder NAT-PMP gefunden. Port 61503 (UDP) bitte im Router von Hand "
                              "freigeben.");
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
    QString text;
    switch (status.mapping) {
    case RouterStatus::Mapping::Ours:
        text = QStringLiteral("Port 61503 ist freigegeben (%1%2, %3).")
                   .arg(how, router,
                        status.permanent ? QStringLiteral("dauerhaft")
                                         : QStringLiteral("bis ") + status.until.toLocalTime().toString(u"HH:mm"));
        break;
    case RouterStatus::Mapping::Other:
        text = QStringLiteral("Port 61503 ist nicht freigegeben. Er geht an %1.").arg(status.mappedTo);
        break;
    case RouterStatus::Mapping::None:
        text = QStringLiteral("Port 61503 ist nicht freigegeben.");
        break;
    }
    if (!status.refusal.isEmpty())
        text += QStringLiteral(" Der Router lehnt ab: %1.").arg(status.refusal);
    if (isPublicIpv4(echoAddress) && echoAddress != status.externalAddress)
        text += QStringLiteral(" Im Internet erscheint %1, nicht %2: ein zweiter Router steht dazwischen "
                               "(doppeltes NAT).")
                    .arg(echoAddress, status.externalAddress);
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

QByteArray routerExchange(PortAction action, const QByteArray &lanAddress, int budgetMs)
{
    const double deadline = monotonicNow() + budgetMs / 1000.0;
    Report report;
    const int discovery = std::max(100, std::min(UPNP_DISCOVERY_MS, budgetMs / 2));
    if (!upnpExchange(action, validAddress(lanAddress.constData()), discovery, report)) {
        report = Report();
        if (!natpmpExchange(action, deadline, report))
            report = Report();
    }
    return QByteArray::fromStdString(report.encode());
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
        } else {
            ok = false;
        }
        if (!ok)
            return false;
        ++fields;
    }
    if (fields != 8)
        return false;
    if (result.mapping == RouterStatus::Mapping::Other && result.mappedTo.isEmpty())
        return false;
    status = result;
    return true;
}

// ---------------------------------------------------------------------------

PortMapper::PortMapper(QObject *owner) : QObject(owner), m_deadline(new QTimer(this))
{
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, [this] { finish(true); });
}

PortMapper::~PortMapper()
{
    endChild();
}

void PortMapper::start(PortAction action, const QString &lanAddress)
{
    endChild();
    if (qEnvironmentVariableIsSet("KEELSTART_NO_ROUTER")) {
        // Nothing is sent; the answer comes as from a job, from the loop.
        QTimer::singleShot(0, this, [this] {
            m_last = RouterStatus();
            emit finished(m_last);
        });
        return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        m_last = RouterStatus();
        emit finished(m_last);
        return;
    }
    const QByteArray lan = lanAddress.toLatin1();
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // The child: no Qt from here on beyond plain byte arrays. It dies
        // with the launcher, and holds none of its descriptors but the pipe.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        if (fds[1] != 3) {
            if (dup2(fds[1], 3) < 0)
                _exit(1);
        }
        close_range(4, ~0U, 0);
        const QByteArray report = routerExchange(action, lan, ROUTER_TIMEOUT_MS - 300);
        const char *data = report.constData();
        qsizetype left = report.size();
        while (left > 0) {
            const ssize_t n = write(3, data, size_t(left));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            data += n;
            left -= n;
        }
        _exit(0);
    }
    ::close(fds[1]);
    if (child < 0) {
        ::close(fds[0]);
        m_last = RouterStatus();
        emit finished(m_last);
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
    const QByteArray report = m_report;
    endChild();
    RouterStatus status;
    if (timedOut || !decodeRouterStatus(report, status))
        status = RouterStatus();
    m_last = status;
    emit finished(status);
}

void PortMapper::cancel()
{
    if (!running())
        return;
    endChild();
    m_last = RouterStatus();
    m_last.canceled = true;
}

void PortMapper::endChild()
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
    if (m_child > 0) {
        ::kill(m_child, SIGKILL);
        while (::waitpid(m_child, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_child = -1;
    }
    m_report.clear();
}

} // namespace keelstart
