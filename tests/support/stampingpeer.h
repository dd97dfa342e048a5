#pragma once

// A game server stand-in on 127.0.0.2:61503 that notes when the kernel
// received each status query (SO_TIMESTAMPNS), so that the times it sees are
// the sender's and not the test's own event loop's. It asks for address
// sharing, as a peer beside a launcher on this computer must.

#include "net/statusquery.h"

#include <QList>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace keelstart::test {

// Now on the real-time clock, the clock of the kernel's time stamps.
inline qint64 realTimeNs()
{
    timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

class StampingPeer
{
public:
    StampingPeer()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(SERVER_PORT);
        ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readPending(); });
    }
    StampingPeer(const StampingPeer &) = delete;
    StampingPeer &operator=(const StampingPeer &) = delete;
    ~StampingPeer()
    {
        m_notifier.reset();
        ::close(m_fd);
    }
    bool bound() const { return m_bound; }

    // Kernel receive times of the status queries, in nanoseconds of the
    // real-time clock; other datagrams are not counted.
    QList<qint64> stamps;
    // The port the last status query came from; 0 before the first.
    quint16 fromPort = 0;

private:
    void readPending()
    {
        for (;;) {
            char data[4096];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            iovec iov{data, sizeof data};
            sockaddr_in from{};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(m_fd, &msg, 0);
            if (n < 0)
                return;
            if (n != ssize_t(STATUS_QUERY.size()) || std::memcmp(data, STATUS_QUERY.data(), size_t(n)) != 0)
                continue;
            fromPort = ntohs(from.sin_port);
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec t;
                    std::memcpy(&t, CMSG_DATA(c), sizeof t);
                    stamps.append(qint64(t.tv_sec) * 1000000000 + t.tv_nsec);
                }
            }
        }
    }

    int m_fd = -1;
    bool m_bound = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// True when port 61503 can be bound on every local address by a socket that
// asks for no sharing: nobody on this computer holds it.
inline bool serverPortFree()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(SERVER_PORT);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

} // namespace keelstart::test
