// An HTTP reply as a device on the LAN may send it, read as the router helper
// reads it: whole, invalid, or waiting for more, with nothing read beyond the
// input and a body never longer than it. A reply that is whole before its end
// is the same reply at its end: what comes after it is never read into it.

#include "net/routerhttp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using keelstart::router::HttpReply;
using keelstart::router::readHttpReply;
using keelstart::router::ReplyState;
using keelstart::router::ROUTER_REPLY_CAP;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > size_t(ROUTER_REPLY_CAP) + 1)
        return 0;
    // The first byte chooses where the reply is cut for a first look.
    const std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
    const size_t cut = in.size() * data[0] / 255;

    HttpReply whole;
    const ReplyState atEnd = readHttpReply(in, true, whole);
    if (atEnd == ReplyState::Incomplete)
        std::abort(); // at the end a reply is whole or invalid
    if (atEnd == ReplyState::Whole && (whole.body.size() > in.size() || whole.status < 100 || whole.status > 599))
        std::abort();

    HttpReply early;
    const ReplyState part = readHttpReply(in.substr(0, cut), false, early);
    if (part == ReplyState::Whole && (atEnd != ReplyState::Whole || early.body != whole.body
                                      || early.status != whole.status))
        std::abort();
    return 0;
}
