// A game server stand-in for the LAN search tests, run inside a network
// namespace of the test. It binds UDP 61503 on every address, as the game
// server does, so it hears broadcast queries, and reports on standard output
// (one line each, flushed):
//
//   ready                              once bound
//   query <to> <from>:<port> <ns>      a status query: the address it was sent
//                                      to (a broadcast or this host's own), the
//                                      sender, the kernel's receive time on the
//                                      real-time clock
//
// lanpeer answer   VERSIONHEX NAMEHEX   answers every query at once
// lanpeer otherport VERSIONHEX NAMEHEX  answers every query from another port
// lanpeer late     VERSIONHEX NAMEHEX   answers every query 1.5 s later
// lanpeer junk                          answers every query with datagrams that
//                                       are no reply: the query itself, an empty
//                                       one, 10 bytes, 3000 bytes
// lanpeer silent                        answers nothing
// lanpeer portfree                      exits 0 when 61503 can be bound here
//                                       without sharing, else 1
//
// VERSIONHEX: the version bytes; NAMEHEX: the session name, one byte per
// 16-bit unit (its low byte). It ends by itself after 300 s.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ctime>
#include <string>
#include <vector>

namespace {

const unsigned char QUERY[26] = {0x00, 0x00, 0x1A, 0x00, 0xD7, 0x9F, 0xFF, 0xFF, 0x00, 0x01, 0xF8, 0xDA, 0x25,
                                 0x2C, 0x66, 0x76, 0x5B, 0x44, 0x99, 0x70, 0xB8, 0x7E, 0x9E, 0x0F, 0x3E, 0x9E};

long long nowNs()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

std::vector<unsigned char> fromHex(const char *hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back((unsigned char)std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16));
    return out;
}

// A reply as a game server lays it out: ten bytes, the version with its zero
// byte, filler to offset 58, the name in 16-bit units and a zero unit.
std::vector<unsigned char> reply(const std::vector<unsigned char> &version, const std::vector<unsigned char> &name)
{
    std::vector<unsigned char> d(10, 0x5A);
    for (unsigned char c : version)
        d.push_back(c);
    d.push_back(0);
    while (d.size() < 58)
        d.push_back(0x11);
    for (unsigned char c : name) {
        d.push_back(c);
        d.push_back(0);
    }
    d.push_back(0);
    d.push_back(0);
    return d;
}

int bound(unsigned short port, bool share)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (share)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    if (mode == "portfree") {
        const int fd = bound(61503, false);
        if (fd < 0)
            return 1;
        close(fd);
        return 0;
    }
    const bool answers = mode == "answer" || mode == "otherport" || mode == "late";
    if (answers && argc < 4)
        return 2;
    const std::vector<unsigned char> good = answers ? reply(fromHex(argv[2]), fromHex(argv[3]))
                                                    : std::vector<unsigned char>();

    const int fd = bound(61503, false);
    if (fd < 0) {
        std::perror("bind 61503");
        return 1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    const int other = mode == "otherport" ? bound(0, false) : -1;
    std::printf("ready\n");
    std::fflush(stdout);

    const long long endNs = nowNs() + 300LL * 1000000000LL;
    struct Due
    {
        long long atNs;
        sockaddr_in to;
    };
    std::deque<Due> late; // answers due, in the order of their time
    for (;;) {
        const long long now = nowNs();
        if (now >= endNs)
            return 0;
        while (!late.empty() && now >= late.front().atNs) {
            sendto(fd, good.data(), good.size(), 0, reinterpret_cast<sockaddr *>(&late.front().to), sizeof(sockaddr_in));
            late.pop_front();
        }
        long long waitNs = endNs - now;
        if (!late.empty())
            waitNs = late.front().atNs - now;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(waitNs / 1000000) + 1) <= 0)
            continue;

        unsigned char data[4096];
        alignas(cmsghdr) char control[512];
        sockaddr_in from{};
        iovec iov{data, sizeof data};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &msg, 0);
        if (n != ssize_t(sizeof QUERY) || std::memcmp(data, QUERY, sizeof QUERY) != 0)
            continue;
        char to[INET_ADDRSTRLEN] = "?";
        long long atNs = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                inet_ntop(AF_INET, &info.ipi_addr, to, sizeof to);
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec t;
                std::memcpy(&t, CMSG_DATA(c), sizeof t);
                atNs = (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
            }
        }
        char fromText[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
        std::printf("query %s %s:%u %lld\n", to, fromText, unsigned(ntohs(from.sin_port)), atNs);
        std::fflush(stdout);

        const sockaddr *back = reinterpret_cast<sockaddr *>(&from);
        if (mode == "answer") {
            sendto(fd, good.data(), good.size(), 0, back, sizeof from);
        } else if (mode == "otherport") {
            sendto(other, good.data(), good.size(), 0, back, sizeof from);
        } else if (mode == "late") {
            late.push_back({nowNs() + 1500LL * 1000000, from});
        } else if (mode == "junk") {
            static unsigned char big[3000];
            std::memset(big, 0x41, sizeof big);
            sendto(fd, QUERY, sizeof QUERY, 0, back, sizeof from);
            sendto(fd, "", 0, 0, back, sizeof from);
            sendto(fd, big, 10, 0, back, sizeof from);
            sendto(fd, big, sizeof big, 0, back, sizeof from);
        }
    }
}
