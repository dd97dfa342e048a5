#pragma once

#include "pagefetcher.h"

#include <QByteArray>
#include <QString>

namespace keelstart {

// A text/plain response as a browser shows it: a document whose body text is
// the response's text, decoded with `charset` (empty: UTF-8), line ends made
// "\n". Always has a body, also for an empty text.
HtmlDocument plainTextDocumentFrom(const QByteArray &text, const QByteArray &charset);

// The encoding to decode with, as libxml2 and iconv name it, for a label from
// a Content-Type header or a meta element; empty when the label names no
// encoding this system can decode. Labels of the Latin-1 family mean
// windows-1252, as they do in every browser.
QByteArray encodingForLabel(const QByteArray &label);

// The encoding named by the page's own meta element (charset attribute, or
// http-equiv Content-Type with a charset in its content), looked for in the
// first 1024 bytes as browsers do; empty when none is named or it is unknown.
QByteArray metaCharset(const QByteArray &html);

} // namespace keelstart
