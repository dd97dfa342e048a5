#include "routerstatus.h"

#include "statusquery.h"

#include <string>

namespace keelstart {

// The helper maps the port the launcher's server and its status query use.
static_assert(SERVER_PORT == router::ServerPort);

bool decodeRouterStatus(const QByteArray &report, RouterStatus &status)
{
    router::Report decoded;
    if (!router::decodeReport(report.toStdString(), decoded))
        return false;
    RouterStatus result;
    if (decoded.protocol == "upnp")
        result.protocol = RouterStatus::Protocol::Upnp;
    else if (decoded.protocol == "natpmp")
        result.protocol = RouterStatus::Protocol::NatPmp;
    result.routerAddress = QString::fromStdString(decoded.router);
    result.externalAddress = QString::fromStdString(decoded.external);
    if (decoded.mapping == "ours")
        result.mapping = RouterStatus::Mapping::Ours;
    else if (decoded.mapping == "foreign")
        result.mapping = RouterStatus::Mapping::Foreign;
    else if (decoded.mapping == "other")
        result.mapping = RouterStatus::Mapping::Other;
    result.mappedTo = QString::fromLatin1(decoded.mappedTo.data(), qsizetype(decoded.mappedTo.size()));
    result.permanent = decoded.permanent;
    if (decoded.until > 0)
        result.until = QDateTime::fromSecsSinceEpoch(decoded.until);
    result.refusal = QString::fromUtf8(decoded.refusal.data(), qsizetype(decoded.refusal.size()));
    result.switchedOff = decoded.switchedOff;
    status = result;
    return true;
}

} // namespace keelstart
