// Whole address pages of the size the launcher accepts, grown from a small
// input: the charset label, a start, and two pieces each repeated to fill
// half of the page limit (the fields separated by zero bytes), so that the
// fuzzer searches shapes rather than bytes. A step that costs more than
// linear time in the page's size shows at this size as a time-out: run with
// -timeout (scripts/fuzz does). The page goes through what the window does
// with it: the body text, then the address search.
#include "net/firstmatch.h"
#include "platform/web/htmltext.h"
#include "platform/web/pagefetcher.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QList<QByteArray> fields =
        QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)).split('\0');
    const QByteArray charset = fields.value(0);
    QByteArray page = fields.value(1);
    const qint64 limit = keelstart::PageFetcher::MaxBodyBytes;
    for (int piece = 2; piece <= 3; ++piece) {
        const QByteArray unit = fields.value(piece);
        if (unit.isEmpty())
            continue;
        const qint64 until = piece == 2 ? limit / 2 : limit;
        if (page.size() < until)
            page += unit.repeated((until - page.size()) / unit.size());
    }
    page.truncate(limit);

    const keelstart::HtmlDocument document = keelstart::htmlDocumentFrom(page, charset);
    if (!document.hasBody && !document.innerText.isEmpty())
        __builtin_trap(); // text without a body
    (void)keelstart::FirstMatch(document.innerText, QString::fromLatin1(keelstart::IPV4_PATTERN));
    return 0;
}
