#include "udp.h"

#include "base/error.h"
#include "ipv4text.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QPointer>
#include <QSocketNotifier>
#include <QUdpSocket>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace keelstart {

namespace {

std::optional<quint32> systemLookup(const QByteArray &hostName)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(hostName.constData(), nullptr, &hints, &found) != 0 || found == nullptr)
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

std::atomic<TNMUDP::HostLookup> g_hostLookup{&systemLookup};

// One lookup on its own thread. The thread shares only this record, never a
// Qt object: the waiting side may be gone (the application quit) before the
// resolver returns, and the last of the two to let go closes the pipe.
struct PendingLookup
{
    int pipe[2] = {-1, -1}; // the thread writes one byte to [1] when done
    std::mutex mutex;
    std::optional<quint32> result;

    ~PendingLookup()
    {
        for (const int fd : pipe) {
            if (fd >= 0)
                ::close(fd);
        }
    }
};

// Looks `hostName` up on a thread of its own and waits for it in a nested
// event loop, so that the window goes on painting. Nothing when the name does
// not resolve; `quit` set when the event loop was told to end (the application
// quits) before the lookup did.
std::optional<quint32> lookUpWhileEventsFlow(const QByteArray &hostName, bool &quit)
{
    quit = false;
    const TNMUDP::HostLookup lookup = g_hostLookup.load();
    if (!QCoreApplication::instance())
        return lookup(hostName); // no event loop to keep going
    auto pending = std::make_shared<PendingLookup>();
    if (::pipe2(pending->pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return lookup(hostName); // no pipe to wait on: look it up here
    try {
        std::thread([pending, hostName, lookup] {
            const std::optional<quint32> result = lookup(hostName);
            {
                const std::lock_guard<std::mutex> lock(pending->mutex);
                pending->result = result;
            }
            const char done = 1;
            [[maybe_unused]] const ssize_t written = ::write(pending->pipe[1], &done, 1);
        }).detach();
    } catch (const std::system_error &) {
        return lookup(hostName); // no thread to be had: look it up here
    }

    QEventLoop loop;
    QSocketNotifier notifier(pending->pipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    loop.exec();

    char done = 0;
    if (::read(pending->pipe[0], &done, 1) != 1) {
        quit = true;
        return std::nullopt;
    }
    const std::lock_guard<std::mutex> lock(pending->mutex);
    return pending->result;
}

// Strict dotted quads and the lax numeric forms are told apart from host
// names without any lookup.
//
// A strict dotted quad (parseDottedQuad: four decimal numbers of at most
// 255, no leading zeros) is taken as it stands. Every other text is a host name.
// Texts that the lax numeric forms accept ("1.2.3", "0177.0.0.1", "2130706433",
// a trailing blank) are no host name either, but getaddrinfo and QHostAddress
// would read them as addresses, and QHostInfo then adds a reverse lookup that
// can block for seconds; they fail here without any lookup.
enum class HostKind { Address, NoHost, Name };

HostKind classify(const QByteArray &text, quint32 &address)
{
    if (text.contains('\0'))
        return HostKind::NoHost;
    if (const std::optional<quint32> parsed = parseDottedQuad(text)) {
        address = *parsed;
        return HostKind::Address;
    }
    if (text.isEmpty() || isLaxNumericIpv4(text))
        return HostKind::NoHost;
    return HostKind::Name;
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
    // A port that cannot be had (taken, as a rule) is not reported: the socket
    // takes one that the system chooses, so that sends still go out and replies
    // to them still arrive. Only when that fails too is there no socket at all.
    if (!m_socket->bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DefaultForPlatform)
        && (port == 0 || !m_socket->bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DefaultForPlatform)))
        throw UDPSockError(m_socket->errorString());
    // Sends to a broadcast address need the socket's permission; Qt gives it
    // to UDP sockets today, and asking again costs nothing.
    const int on = 1;
    ::setsockopt(int(m_socket->socketDescriptor()), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

void TNMUDP::setRemotePort(std::uint16_t port)
{
    m_remotePort = port;
}

void TNMUDP::setRemoteHost(const QString &host)
{
    m_remoteHost = host;
}

TNMUDP::HostLookup TNMUDP::setHostLookup(HostLookup lookup)
{
    return g_hostLookup.exchange(lookup ? lookup : &systemLookup);
}

bool TNMUDP::SendBuffer(const unsigned char *bytes, int length)
{
    // Sends of one component never overlap: the events of a lookup's wait
    // could otherwise start a second one from inside the first.
    if (m_sendPending)
        return false;
    const QByteArray host = m_remoteHost.toUtf8();
    quint32 numeric = 0;
    std::optional<quint32> address;
    switch (classify(host, numeric)) {
    case HostKind::Address:
        address = numeric;
        break;
    case HostKind::NoHost:
        break;
    case HostKind::Name: {
        QPointer<TNMUDP> self(this);
        m_sendPending = true;
        bool quit = false;
        address = lookUpWhileEventsFlow(host, quit);
        if (!self)
            return false; // released by its owner during the wait
        m_sendPending = false;
        // Datagrams that came during the wait were left in the socket.
        if (m_socket->hasPendingDatagrams())
            QMetaObject::invokeMethod(this, &TNMUDP::readPending, Qt::QueuedConnection);
        if (quit)
            return false;
        break;
    }
    }
    if (!address)
        throw UDPSockError(QStringLiteral("Host Lookup Canceled"));
    if (*address == 0)
        throw UDPSockError(QStringLiteral("Null Remote Address"));
    m_remoteIP = dottedQuad(*address);
    if (m_closed)
        return false;
    // A failed transmission raises nothing: to a server test it shows only
    // as a missing reply.
    return m_socket->writeDatagram(reinterpret_cast<const char *>(bytes), std::max(length, 0),
                                   QHostAddress(*address), m_remotePort)
        >= 0;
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
    if (m_sendPending)
        return; // SendBuffer hands them over once its lookup is done
    QPointer<TNMUDP> self(this);
    // A bounded number per socket event: under a flood the socket never runs
    // dry, and draining it whole would keep timers (a test's ticks) waiting
    // for as long as the flood lasts. What is left announces itself anew in
    // the loop's next turn, after the timers that are due.
    int handled = 0;
    while (!m_closed && handled < MaxDatagramsPerEvent && m_socket->hasPendingDatagrams()) {
        ++handled;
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
