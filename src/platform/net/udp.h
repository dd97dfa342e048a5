#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <optional>

class QUdpSocket;

namespace keelstart {

// The UDP component of a server test, over QUdpSocket.
class TNMUDP : public QObject
{
    Q_OBJECT
public:
    explicit TNMUDP(QObject *owner);
    ~TNMUDP() override;

    // Binds at once on every local IPv4 address, without address-sharing
    // flags, and starts the data-received notifications. The socket may send
    // to broadcast addresses. A failed bind (port
    // taken) is not reported: sends then leave from a port the system chooses.
    void setLocalPort(std::uint16_t port);
    void setRemotePort(std::uint16_t port);
    // Stored; resolved anew at every send.
    void setRemoteHost(const QString &host);

    // Resolves RemoteHost (a strict dotted quad is used without lookup, any
    // other text is looked up as a host name and its first IPv4 address taken)
    // and sends one datagram. A host name is looked up on a thread of its own
    // while the caller waits in a nested event loop, as it would for a modal
    // box: the window keeps painting and timers, sockets and other events go
    // on. This component raises no DataReceived during that wait (datagrams
    // wait in the socket until the send has returned), and a send asked for
    // while another is waiting sends nothing; the caller keeps a new test from
    // starting meanwhile (sendPending()). When the application quits during
    // the wait, the send returns without sending, as a failed transmission.
    // Raises UDPSockError "Host Lookup Canceled" when the name does not
    // resolve and "Null Remote Address" for 0.0.0.0; no datagram goes out
    // then. Lax numeric forms ("1.2.3", octal, a trailing
    // blank) are no host names and count as unresolvable without a lookup.
    // Transmission failures raise nothing; the result says whether the
    // system took the datagram (false when it refused it, for instance for
    // want of a route: "Network is unreachable", and when nothing was sent).
    bool SendBuffer(const unsigned char *bytes, int length);

    // True while a send waits for its host name lookup.
    bool sendPending() const { return m_sendPending; }

    // How host names are looked up: the system's resolver (getaddrinfo, first
    // IPv4 address, host byte order) unless replaced. Runs on a thread of its
    // own. Tests put a slow or failing resolver here; returns the one before.
    using HostLookup = std::optional<quint32> (*)(const QByteArray &hostName);
    static HostLookup setHostLookup(HostLookup lookup);

    // The IPv4 address, "%d.%d.%d.%d", that the last send resolved RemoteHost
    // to; empty before the first send.
    QString RemoteIP() const;

    // During DataReceived: the whole datagram and its length.
    void ReadBuffer(QByteArray &buffer, int &length);

    // Closes the socket: the port is free again and no further event comes.
    // Safe inside DataReceived; the object itself is destroyed by its owner later.
    void close();

    static constexpr int MaxDatagram = 2048;
    // At most this many datagrams are handed over per socket event; the rest
    // follow in the event loop's next turns, so that timers due meanwhile run
    // between them however fast datagrams come.
    static constexpr int MaxDatagramsPerEvent = 16;

signals:
    // Once per datagram and once per failed receive (see MaxDatagramsPerEvent). numberBytes is -1 for a
    // failed receive or a datagram over 2048 bytes; fromIP is "%d.%d.%d.%d".
    void DataReceived(keelstart::TNMUDP *sender, int numberBytes, const QString &fromIP, int port);

private:
    void readPending();

    QUdpSocket *m_socket;
    std::uint16_t m_remotePort = 0;
    QString m_remoteHost;
    QString m_remoteIP; // what the last send resolved m_remoteHost to
    QByteArray m_current; // the datagram of the event in progress
    bool m_closed = false;
    bool m_sendPending = false;
};

} // namespace keelstart
