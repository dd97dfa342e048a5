#include "natpmp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>

namespace keelstart::router {

NatPmp::NatPmp(in_addr_t gateway) : m_gateway(gateway)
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

void natpmpActions(Action action, NatPmp &natpmp, long long deadline, Report &report)
{
    report.protocol = "natpmp";
    report.router = dotted(natpmp.gateway());
    if (natpmp.state() == NatPmp::State::SwitchedOff) {
        report.switchedOff = true;
        return;
    }
    if (natpmp.state() == NatPmp::State::Answered)
        report.external = dotted(natpmp.external());
    if (action == Action::Query)
        return; // NAT-PMP knows of no mapping without making one
    const bool map = action == Action::Map;
    if (!natpmp.mapRequest(map ? ServerPort : 0, map ? LeaseSeconds : 0, deadline)) {
        report.refusal = "NAT-PMP ohne Antwort";
        return;
    }
    if (natpmp.result() != 0) {
        report.refusal = "NAT-PMP " + std::to_string(natpmp.result());
        return;
    }
    if (!map)
        return;
    if (natpmp.mappedPort() == ServerPort && natpmp.lifetime() > 0) {
        report.mapping = "ours";
        report.until = static_cast<long long>(std::time(nullptr)) + natpmp.lifetime();
        return;
    }
    // Another public port is of no use: the players' game sends to 61503.
    // The offered mapping is given back.
    report.refusal = "er bietet nur Port " + std::to_string(natpmp.mappedPort());
    natpmp.mapRequest(0, 0, std::min(deadline, nowMs() + 500));
}

long long NatPmp::tick()
{
    if (!usable() || m_state != State::Waiting)
        return -1;
    if (nowMs() >= m_next) {
        m_wait *= 2;
        sendRequest();
    }
    return m_next;
}

void NatPmp::onReadable()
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

bool NatPmp::mapRequest(int externalPort, uint32_t lifetime, long long deadline)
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

} // namespace keelstart::router
