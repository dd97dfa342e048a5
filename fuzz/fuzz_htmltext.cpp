// The body text of any response, as HTML and as plain text, with the charset
// label taken from the input's first line: nothing may crash, hang or leak.
#include "platform/web/htmltext.h"
#include "platform/web/pagefetcher.h"

#include <QByteArray>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QByteArray charset = newline < 0 ? QByteArray() : input.left(newline);
    const QByteArray body = newline < 0 ? input : input.mid(newline + 1);

    const keelstart::HtmlDocument html = keelstart::htmlDocumentFrom(body, charset);
    if (!html.hasBody && !html.innerText.isEmpty())
        __builtin_trap(); // text without a body
    const keelstart::HtmlDocument plain = keelstart::plainTextDocumentFrom(body, charset);
    if (!plain.hasBody)
        __builtin_trap();
    (void)keelstart::metaCharset(body);
    return 0;
}
