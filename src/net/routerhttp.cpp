#include "routerhttp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    for (char c : url.path) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
            return false;
    }
    return true;
}

ReplyState readHttpReply(const std::string &in, bool atEnd, HttpReply &reply)
{
    const ReplyState notYet = atEnd ? ReplyState::Invalid : ReplyState::Incomplete;
    const size_t headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return notYet;
    int major = 0, minor = 0, code = 0;
    if (std::sscanf(in.c_str(), "HTTP/%d.%d %d", &major, &minor, &code) != 3 || code < 100 || code > 599)
        return ReplyState::Invalid;
    bool chunked = false;
    long long length = -1;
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
    if (chunked) {
        std::string decoded;
        size_t next = bodyStart;
        for (;;) {
            const size_t lineEnd = in.find("\r\n", next);
            if (lineEnd == std::string::npos)
                return notYet;
            char *after = nullptr;
            const unsigned long long size = std::strtoull(in.c_str() + next, &after, 16);
            if (after == in.c_str() + next || size > size_t(ROUTER_REPLY_CAP))
                return ReplyState::Invalid;
            if (size == 0) {
                reply.status = code;
                reply.body = std::move(decoded);
                return ReplyState::Whole;
            }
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
        const int r = poll(&fd, 1, int(std::min<long long>(left, 1000)));
        if (r > 0)
            http.onReady(fd.revents);
    }
}

} // namespace keelstart::router
