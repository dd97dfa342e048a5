#pragma once

// HTTP, as IGDs speak it: one request per connection, a reply read into at
// most ROUTER_REPLY_CAP bytes, every wait bounded by the exchange's deadline.

#include "routernet.h"

#include <poll.h>
#include <string>
#include <unistd.h>

namespace keelstart::router {

// What one HTTP reply (head and body) may take.
inline constexpr int ROUTER_REPLY_CAP = 64 * 1024;

// One HTTP reply, as the exchange reads it from a device: the status line,
// the head, and a body framed by Content-Length, by chunks, or by the end of
// the stream. `in` is what came so far (at most ROUTER_REPLY_CAP bytes);
// `atEnd` says that nothing more comes. Whole: `reply` holds the status and
// the body. A reply that can never become whole is Invalid.
struct HttpReply
{
    int status = 0;
    std::string body;
};
enum class ReplyState { Incomplete, Whole, Invalid };
ReplyState readHttpReply(const std::string &in, bool atEnd, HttpReply &reply);

struct Url
{
    in_addr_t host = 0;
    int port = 80;
    std::string path;
};

// "http://a.b.c.d[:port]/path" with a dotted-quad host; anything else fails.
bool parseUrl(const char *text, Url &url);

// "a.b.c.d:port", the Host header of a request to `url`.
std::string hostHeader(const Url &url);

// One request and its reply over a non-blocking connection, driven by the
// caller's poll loop (fd(), events(), onReady()) until finished().
class HttpExchange
{
public:
    ~HttpExchange() { closeSocket(); }

    // Starts connecting to `url` to send `request`; false (and finished)
    // when no socket or connection can be had.
    bool begin(const Url &url, const std::string &request, long long deadline);

    bool finished() const { return m_done || m_failed; }
    bool ok() const { return m_done; }
    int status() const { return m_status; }
    const std::string &body() const { return m_body; }
    int fd() const { return m_fd; }
    long long deadline() const { return m_deadline; }
    short events() const { return m_sent < m_request.size() ? POLLOUT : POLLIN; }
    // The local address of the connection (this computer's on the LAN).
    in_addr_t localAddress() const { return m_local; }

    void timeIsUp()
    {
        if (!finished())
            fail();
    }

    // The socket is ready (`revents` of its poll): sends what is left of the
    // request, or reads what came of the reply, without waiting.
    void onReady(short revents);

private:
    bool fail()
    {
        m_failed = true;
        closeSocket();
        return false;
    }

    void closeSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Whether the reply is whole or can never be; at the end of the
    // stream it is one or the other.
    bool complete(bool atEnd);

    bool succeed()
    {
        m_done = true;
        m_in.clear();
        m_in.shrink_to_fit();
        closeSocket();
        return true;
    }

    int m_fd = -1;
    long long m_deadline = 0;
    std::string m_request;
    size_t m_sent = 0;
    std::string m_in;
    std::string m_body;
    int m_status = 0;
    bool m_done = false;
    bool m_failed = false;
    in_addr_t m_local = 0;
};

// Runs one exchange to its end or to its deadline.
void runToEnd(HttpExchange &http);

} // namespace keelstart::router
