#pragma once

#include <QByteArray>
#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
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
// followed. Navigate returns at once; DocumentComplete is emitted on the
// thread of the event loop when the fetch ends, with or without a document.
// A 2xx response of type text/html or text/plain (the latter read as a page of
// that text) of at most 1 MiB gives a document; anything else (no connection,
// unknown host, error status, other content, a larger body) completes without.
// The body is read as it arrives, with Qt's buffer for it bounded, so that a
// fetch never holds much more than the limit; its text is taken on a worker
// thread, so that the event loop goes on meanwhile.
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
    // takes longer, is abandoned: no DocumentComplete follows for it.
    void Stop();
    // Abandons the pending fetch at once: no DocumentComplete follows for it.
    void Abandon();
    // The document of the last completed fetch, or none.
    const std::optional<HtmlDocument> &Document() const;

    static constexpr qint64 MaxBodyBytes = 1024 * 1024;
    // What Qt may hold of a body before it is read into ours.
    static constexpr qint64 ReadBufferBytes = 64 * 1024;
    static constexpr int LateReplyGraceMs = 5000;

signals:
    void DocumentComplete();

private:
    void readBody();
    void finished();
    // Forgets the pending fetch, if any: no completion is reported for it.
    void abandon();
    // Lets go of the reply and what was read of it.
    void dropReply();
    void complete(std::optional<HtmlDocument> document);

    QNetworkAccessManager *m_manager = nullptr; // made by the first Navigate
    QNetworkReply *m_reply = nullptr;
    bool m_requestSent = false;
    QByteArray m_body;
    QTimer *m_grace = nullptr; // armed by Stop while a late answer may come
    // The text step of a finished fetch, running on a worker thread.
    QFutureWatcher<std::optional<HtmlDocument>> *m_parse = nullptr;
    // Counts Navigate, Stop and Abandon calls that abandon a fetch, so that a
    // completion queued for an abandoned fetch recognises itself as stale.
    quint64 m_fetch = 0;
    std::optional<HtmlDocument> m_document;
};

} // namespace keelstart
