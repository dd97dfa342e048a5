#pragma once

// NAT-PMP (RFC 6886), spoken to the default gateway on a connected socket, so
// that only the gateway's port 5351 reaches it. Requests are resent after
// 250 ms, then each wait doubled, as the protocol asks.

#include "routerexchange.h"
#include "routernet.h"
#include "routerreport.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace keelstart::router {

class NatPmp
{
public:
    enum class State { Off, Waiting, Answered, NoPublic, SwitchedOff, NotNatPmp };

    explicit NatPmp(in_addr_t gateway) : m_gateway(gateway)
    {
        if (!gateway)
            return;
        m_fd = udpSocket();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = gateway;
        to.sin_port = htons(5351);
        if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            closeSocket();
            return;
        }
    }
    ~NatPmp() { closeSocket(); }
    NatPmp(const NatPmp &) = delete;
    NatPmp &operator=(const NatPmp &) = delete;

    bool usable() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    in_addr_t gateway() const { return m_gateway; }
    State state() const { return m_state; }
    in_addr_t external() const { return m_external; }

    void askAddress()
    {
        if (!usable())
            return;
        m_request.assign({0, 0});
        m_state = State::Waiting;
        m_wait = 250;
        sendRequest();
    }

    // Resends when the wait is over; the time of the next resend.
    long long tick()
    {
        if (!usable() || m_state != State::Waiting)
            return -1;
        if (nowMs() >= m_next) {
            m_wait *= 2;
            sendRequest();
        }
        return m_next;
    }

    // Reads what came; invalid datagrams are dropped.
    void onReadable()
    {
        unsigned char b[64];
        for (;;) {
            const ssize_t n = recv(m_fd, b, sizeof b, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return; // EAGAIN, or ICMP's port unreachable: nobody there
            if (m_state != State::Waiting)
                continue;
            const int opcode = m_request[1];
            const size_t needed = opcode == 0 ? 12 : 16;
            if (size_t(n) < needed || b[0] != 0 || b[1] != 128 + opcode)
                continue;
            const int result = b[2] << 8 | b[3];
            if (opcode == 0) {
                if (result == 0) {
                    in_addr_t address = 0;
                    std::memcpy(&address, b + 8, 4);
                    if (!isUnicast(address))
                        continue; // no host has that address: no answer
                    m_external = address;
                    m_state = State::Answered;
                } else if (result == 1) {
                    m_state = State::NotNatPmp;
                } else if (result == 2) {
                    m_state = State::SwitchedOff;
                } else if (result == 3) {
                    m_state = State::NoPublic;
                }
                // 4, 5 and unknown codes do not answer this question.
                continue;
            }
            if ((b[8] << 8 | b[9]) != ServerPort)
                continue;
            m_result = result;
            m_mappedPort = b[10] << 8 | b[11];
            m_lifetime = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
            m_state = State::Answered;
        }
    }

    // A mapping request and its answer, within `deadline`: false without one.
    bool mapRequest(int externalPort, uint32_t lifetime, long long deadline)
    {
        if (!usable())
            return false;
        m_request.assign({0, 1, 0, 0, uint8_t(ServerPort >> 8), uint8_t(ServerPort & 0xFF), uint8_t(externalPort >> 8),
                          uint8_t(externalPort & 0xFF), uint8_t(lifetime >> 24), uint8_t(lifetime >> 16),
                          uint8_t(lifetime >> 8), uint8_t(lifetime)});
        m_state = State::Waiting;
        m_wait = 250;
        sendRequest();
        while (m_state == State::Waiting) {
            const long long now = nowMs();
            if (now >= deadline)
                return false;
            pollfd fd{m_fd, POLLIN, 0};
            if (poll(&fd, 1, int(std::max<long long>(1, std::min(deadline, m_next) - now))) > 0 && fd.revents)
                onReadable();
            tick();
        }
        return true;
    }

    int result() const { return m_result; }
    int mappedPort() const { return m_mappedPort; }
    uint32_t lifetime() const { return m_lifetime; }

private:
    void sendRequest()
    {
        send(m_fd, m_request.data(), m_request.size(), MSG_NOSIGNAL);
        m_next = nowMs() + m_wait;
    }

    void closeSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    in_addr_t m_gateway;
    int m_fd = -1;
    std::vector<uint8_t> m_request;
    State m_state = State::Off;
    long long m_wait = 250;
    long long m_next = 0;
    in_addr_t m_external = 0;
    int m_result = 0;
    int m_mappedPort = 0;
    uint32_t m_lifetime = 0;
};

// The verdict and the job of `action` over NAT-PMP into `report`, once the
// gateway has answered (or refused) the question for its address.
void natpmpActions(Action action, NatPmp &natpmp, long long deadline, Report &report);

} // namespace keelstart::router
