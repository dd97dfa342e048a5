/*
 * Turns a URL, a request and a deadline into one HTTP reply over a single non-blocking TCP
 * connection. HttpExchange::begin() starts the connect; onReady() first sends the request, then
 * collects the reply, and hands the whole buffer to readHttpReply() after each piece, since that
 * parser keeps no state between calls. An exchange ends in succeed() or fail(), which both close
 * the socket. runToEnd() drives one exchange alone; a caller with its own poll loop must call
 * timeIsUp() itself when the deadline passes.
 */
#include "routerhttp.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

namespace keelstart::router {

bool parseUrl(const char *text, Url &url)
{
    if (!text || std::strncmp(text, "http://", 7) != 0)
        return false;
    const char *host = text + 7;
    const char *end = host;
    while (*end && *end != ':' && *end != '/')
        ++end;
    url.host = parseDotted(std::string(host, end));
    if (!url.host)
        return false;
    url.port = 80;
    if (*end == ':') {
        char *after = nullptr;
        const long port = std::strtol(end + 1, &after, 10);
        if (after == end + 1 || port <= 0 || port > 65535 || (*after && *after != '/'))
            return false;
        url.port = int(port);
        end = after;
    }
    url.path = *end ? end : "/";
    // A blank or line break in the path would break up a request line built from it. The cast
    // keeps bytes above 0x7F from counting as negative, so they pass.
    for (char c : url.path) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
            return false;
    }
    return true;
}

ReplyState readHttpReply(const std::string &in, bool atEnd, HttpReply &reply)
{
    // The answer wherever bytes are lacking: while the stream is open they may still come, at its
    // end the gap is final.
    const ReplyState notYet = atEnd ? ReplyState::Invalid : ReplyState::Incomplete;
    const size_t headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return notYet;
    int major = 0, minor = 0, code = 0;
    if (std::sscanf(in.c_str(), "HTTP/%d.%d %d", &major, &minor, &code) != 3 || code < 100 || code > 599)
        return ReplyState::Invalid;
    bool chunked = false;
    long long length = -1;
    // In a reply without header fields the first line break is the one at headEnd, so `at` starts
    // past it and the loop is skipped.
    size_t at = in.find("\r\n") + 2;
    while (at < headEnd) {
        const size_t end = in.find("\r\n", at);
        std::string line = in.substr(at, end - at);
        at = end + 2;
        std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (line.rfind("content-length:", 0) == 0) {
            char *after = nullptr;
            const long long value = std::strtoll(line.c_str() + 15, &after, 10);
            length = value >= 0 ? value : -1;
        } else if (line.rfind("transfer-encoding:", 0) == 0 && line.find("chunked") != std::string::npos) {
            chunked = true;
        }
    }
    const size_t bodyStart = headEnd + 4;
    // Chunks come before a length: a head that names both is read as chunked.
    if (chunked) {
        std::string decoded;
        size_t next = bodyStart;
        for (;;) {
            const size_t lineEnd = in.find("\r\n", next);
            if (lineEnd == std::string::npos)
                return notYet;
            char *after = nullptr;
            // The size is hexadecimal and ends at the first other character, so "1a;x" is 26. The
            // cap on it also keeps the sums below from overflowing.
            const unsigned long long size = std::strtoull(in.c_str() + next, &after, 16);
            if (after == in.c_str() + next || size > size_t(ROUTER_REPLY_CAP))
                return ReplyState::Invalid;
            if (size == 0) {
                reply.status = code;
                reply.body = std::move(decoded);
                return ReplyState::Whole;
            }
            // The data and the line break after it must both be there: with lineEnd 100 and size
            // 26, the data starts at 102 and 130 bytes are needed.
            if (lineEnd + 2 + size + 2 > in.size())
                return notYet;
            decoded.append(in, lineEnd + 2, size);
            next = lineEnd + 2 + size + 2;
        }
    }
    if (length >= 0) {
        if (in.size() - bodyStart < static_cast<unsigned long long>(length))
            return notYet;
        reply.status = code;
        reply.body = in.substr(bodyStart, size_t(length));
        return ReplyState::Whole;
    }
    // With neither chunks nor a length, only the end of the stream marks the end of the body.
    if (!atEnd)
        return ReplyState::Incomplete;
    reply.status = code;
    reply.body = in.substr(bodyStart);
    return ReplyState::Whole;
}

std::string hostHeader(const Url &url)
{
    return dotted(url.host) + ':' + std::to_string(url.port);
}

// Runs one exchange to its end or to its deadline.
void runToEnd(HttpExchange &http)
{
    while (!http.finished()) {
        const long long left = http.deadline() - nowMs();
        if (left <= 0) {
            http.timeIsUp();
            return;
        }
        pollfd fd{http.fd(), http.events(), 0};
        // Waits a second at most, then works out the time left again; an idle or interrupted poll
        // just goes round.
        const int r = poll(&fd, 1, int(std::min<long long>(left, 1000)));
        if (r > 0)
            http.onReady(fd.revents);
    }
}

bool HttpExchange::begin(const Url &url, const std::string &request, long long deadline)
{
    m_deadline = deadline;
    m_request = request;
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return fail();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = url.host;
    to.sin_port = htons(uint16_t(url.port));
    // EINPROGRESS is the usual result on a non-blocking socket; how the connect ended shows in
    // onReady(), as POLLOUT or an error event.
    if (connect(m_fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)
        return fail();
    return true;
}

void HttpExchange::onReady(short revents)
{
    if (finished())
        return;
    if (m_sent < m_request.size()) {
        // Checked only while sending: later a hang-up may come with reply bytes still unread, and
        // recv() reports the end or the error itself.
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            fail();
            return;
        }
        const ssize_t n = send(m_fd, m_request.data() + m_sent, m_request.size() - m_sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            fail();
            return;
        }
        // Read once, while the socket is still open: localAddress() must answer after the exchange
        // has closed it.
        if (m_sent == 0) {
            sockaddr_in local{};
            socklen_t length = sizeof local;
            if (getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &length) == 0)
                m_local = local.sin_addr.s_addr;
        }
        m_sent += size_t(n);
        return;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n < 0) {
            fail();
            return;
        }
        if (n == 0) {
            complete(true);
            return;
        }
        // Tested before the append, so m_in never grows past the cap.
        if (m_in.size() + size_t(n) > size_t(ROUTER_REPLY_CAP)) {
            fail(); // over the cap: no answer
            return;
        }
        m_in.append(buffer, size_t(n));
        // Asked after every piece, because a device may keep the connection open after a whole
        // reply.
        if (complete(false))
            return;
    }
}

// After true the socket is closed, so onReady() must not read again.
bool HttpExchange::complete(bool atEnd)
{
    HttpReply reply;
    switch (readHttpReply(m_in, atEnd, reply)) {
    case ReplyState::Incomplete:
        return false;
    case ReplyState::Invalid:
        fail();
        return true;
    case ReplyState::Whole:
        break;
    }
    m_status = reply.status;
    m_body = std::move(reply.body);
    return succeed();
}

} // namespace keelstart::router
