#include "udp.h"

#include "error.h"

#include <QHostAddress>
#include <QPointer>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>

namespace keelstart {

namespace {

// The IPv4 address that a send goes to, in host byte order, or nothing when
// the text names none.
//
// A strict dotted quad (inet_pton: four decimal numbers of at most 255,
// no leading zeros) is taken as it stands. Every other text is a host name.
// Texts that the lax numeric forms accept ("1.2.3", "0177.0.0.1", "2130706433",
// a trailing blank) are no host name either, but getaddrinfo and QHostAddress
// would read them as addresses, and QHostInfo then adds a reverse lookup that
// can block for seconds; they fail here without any lookup.
std::optional<quint32> resolveIPv4(const QString &host)
{
    const QByteArray text = host.toUtf8();
    if (text.contains('\0'))
        return std::nullopt;

    in_addr address{};
    if (inet_pton(AF_INET, text.constData(), &address) == 1)
        return ntohl(address.s_addr);
    if (text.isEmpty() || inet_aton(text.constData(), &address) != 0)
        return std::nullopt;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(text.constData(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    std::optional<quint32> result;
    for (const addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            result = ntohl(reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr.s_addr);
            break;
        }
    }
    freeaddrinfo(found);
    return result;
}

QString dottedQuad(quint32 address)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}

} // namespace

TNMUDP::TNMUDP(QObject *owner) : QObject(owner), m_socket(new QUdpSocket(this))
{
    connect(m_socket, &QUdpSocket::readyRead, this, &TNMUDP::readPending);
}

TNMUDP::~TNMUDP() = default;

void TNMUDP::setLocalPort(std::uint16_t port)
{
    m_socket->abort();
    m_closed = false;
    // DefaultForPlatform sets no address sharing on a UDP socket here, so a port
    // that another socket holds cannot be taken over or shared.
    if (m_socket->bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DefaultForPlatform))
        return;
    // A port that cannot be had (taken, as a rule) is not reported: the socket
    // takes one that the system chooses, so that sends still go out and replies
    // to them still arrive. Only when that fails too is there no socket at all.
    if (port != 0 && m_socket->bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DefaultForPlatform))
        return;
    throw UDPSockError(m_socket->errorString());
}

void TNMUDP::setRemotePort(std::uint16_t port)
{
    m_remotePort = port;
}

void TNMUDP::setRemoteHost(const QString &host)
{
    m_remoteHost = host;
}

void TNMUDP::SendBuffer(const unsigned char *bytes, int length)
{
    const std::optional<quint32> address = resolveIPv4(m_remoteHost);
    if (!address)
        throw UDPSockError(QStringLiteral("Host Lookup Canceled"));
    if (*address == 0)
        throw UDPSockError(QStringLiteral("Null Remote Address"));
    m_remoteIP = dottedQuad(*address);
    if (m_closed)
        return;
    // The result is not looked at: a failed transmission shows only as a
    // missing reply.
    m_socket->writeDatagram(reinterpret_cast<const char *>(bytes), std::max(length, 0),
                            QHostAddress(*address), m_remotePort);
}

QString TNMUDP::RemoteIP() const
{
    return m_remoteIP;
}

void TNMUDP::ReadBuffer(QByteArray &buffer, int &length)
{
    buffer = m_current;
    length = int(m_current.size());
}

void TNMUDP::close()
{
    m_closed = true;
    m_current.clear();
    m_socket->close();
}

void TNMUDP::readPending()
{
    // A handler may close the socket (or, against the contract, destroy this
    // component); both end the loop at once.
    QPointer<TNMUDP> self(this);
    while (!m_closed && m_socket->hasPendingDatagrams()) {
        // The buffer takes one byte more than the largest datagram handed over,
        // so that a longer one shows as too long instead of being cut short.
        const qint64 pending = m_socket->pendingDatagramSize();
        QByteArray buffer(int(std::clamp<qint64>(pending, MaxDatagram + 1, 65536)), Qt::Uninitialized);
        QHostAddress from;
        quint16 fromPort = 0;
        const qint64 received = m_socket->readDatagram(buffer.data(), buffer.size(), &from, &fromPort);

        int numberBytes = -1;
        if (received >= 0 && received <= MaxDatagram) {
            numberBytes = int(received);
            buffer.truncate(numberBytes);
            m_current = buffer;
        } else {
            m_current.clear();
        }
        emit DataReceived(this, numberBytes, dottedQuad(from.toIPv4Address()), fromPort);
        if (!self)
            return;
        m_current.clear();
        // A failed read leaves nothing to learn from another try now; Qt
        // announces the next datagram anew.
        if (received < 0)
            break;
    }
}

} // namespace keelstart
