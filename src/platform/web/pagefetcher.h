#pragma once

#include "httpget.h"

#include <QByteArray>
#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <optional>

class QTimer;

namespace keelstart {

// A fetched page as the address lookup reads it.
struct HtmlDocument
{
    bool hasBody = false;
    QString innerText; // the body's text as a browser shows it; empty without a body
};

// The body text of an HTML page, as a browser's innerText gives it: no head or
// title, script, style, noscript, template or comments; entities decoded; line
// breaks between blocks. `charset` is the one named by the Content-Type header
// (may be empty); else the page's meta; else UTF-8.
HtmlDocument htmlDocumentFrom(const QByteArray &html, const QByteArray &charset);

// The page component: one plain GET at a time, HTTP and HTTPS, redirects
// followed (HttpGet). Navigate returns at once; DocumentComplete is emitted on
// the thread of the event loop when the fetch ends, with or without a
// document. A 2xx response of type text/html or text/plain (the latter read as
// a page of that text) of at most 1 MiB, whose header lines come to at most
// MaxHeaderBytes, gives a document; anything else (no connection, unknown
// host, error status, other content, a larger body or head) completes without,
// as soon as the bound is passed. The response is read as it arrives through
// bounded buffers, so that a fetch never holds much more than the limit; its
// text is taken on a worker thread, so that the event loop goes on meanwhile.
// Qt's own network access is not used: it keeps every header line a server
// sends, without bound, on a thread of its own that an abort does not stop.
class PageFetcher : public QObject
{
    Q_OBJECT
public:
    explicit PageFetcher(QObject *parent = nullptr);
    ~PageFetcher() override;

    void Navigate(const QString &url);
    // Stops waiting for the pending fetch. A request that has gone out may
    // still be answered within LateReplyGraceMs; that answer then completes
    // as any other. A fetch whose request has not gone out, or whose answer
    // takes longer, is abandoned, its connection closed: no DocumentComplete
    // follows for it.
    void Stop();
    // Abandons the pending fetch at once, its connection closed before the
    // call returns: no DocumentComplete follows for it.
    void Abandon();
    // The document of the last completed fetch, or none.
    const std::optional<HtmlDocument> &Document() const;

    // The bounds of the request (HttpGet's).
    static constexpr qint64 MaxBodyBytes = HttpGet::MaxBodyBytes;
    static constexpr qint64 MaxHeaderBytes = HttpGet::MaxHeaderBytes;
    static constexpr int LateReplyGraceMs = 5000;

signals:
    void DocumentComplete();

private:
    void finished();
    // Forgets the pending fetch, if any: no completion is reported for it.
    void abandon();
    // Closes the connection of the pending fetch and lets go of it.
    void dropRequest();
    void complete(std::optional<HtmlDocument> document);

    HttpGet *m_get = nullptr; // the pending request, if any
    QTimer *m_grace = nullptr; // armed by Stop while a late answer may come
    // The text step of a finished fetch, running on a worker thread.
    QFutureWatcher<std::optional<HtmlDocument>> *m_parse = nullptr;
    // Counts Navigate, Stop and Abandon calls that abandon a fetch, so that a
    // completion queued for an abandoned fetch recognises itself as stale.
    quint64 m_fetch = 0;
    std::optional<HtmlDocument> m_document;
};

} // namespace keelstart
