#pragma once

// NAT-PMP (RFC 6886), spoken to the default gateway on a connected socket, so
// that only the gateway's port 5351 reaches it. Requests are resent after
// 250 ms, then each wait doubled, as the protocol asks.

#include "routerexchange.h"
#include "routernet.h"
#include "routerreport.h"

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace keelstart::router {

// The questions to the gateway, one at a time: its public address
// (askAddress), then, for a mapping job, one mapping request (mapRequest).
class NatPmp
{
public:
    // Waiting for an answer; Answered (an address, or a mapping's result);
    // NoPublic (result 3), SwitchedOff (result 2), NotNatPmp (result 1).
    enum class State { Off, Waiting, Answered, NoPublic, SwitchedOff, NotNatPmp };

    // A socket connected to the gateway's port 5351; none (not usable())
    // without a gateway or a socket.
    explicit NatPmp(in_addr_t gateway);
    ~NatPmp() { closeSocket(); }
    NatPmp(const NatPmp &) = delete;
    NatPmp &operator=(const NatPmp &) = delete;

    bool usable() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    in_addr_t gateway() const { return m_gateway; }
    State state() const { return m_state; }
    // The gateway speaks NAT-PMP and has answered the last question:
    // Answered, NoPublic or SwitchedOff (NotNatPmp is another protocol's
    // router).
    bool answered() const
    {
        return m_state == State::Answered || m_state == State::NoPublic || m_state == State::SwitchedOff;
    }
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
    long long tick();

    // Reads what came; invalid datagrams are dropped.
    void onReadable();

    // A mapping request and its answer, within `deadline`: false without one.
    bool mapRequest(int externalPort, uint32_t lifetime, long long deadline);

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
