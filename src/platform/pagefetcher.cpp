#include "pagefetcher.h"

#include "htmltext.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace keelstart {

namespace {

struct ContentType
{
    QByteArray mimeType; // lower case, without parameters
    QByteArray charset;  // as given, without quotes; may be empty
};

ContentType parseContentType(const QByteArray &header)
{
    ContentType result;
    const QList<QByteArray> parts = header.split(';');
    if (parts.isEmpty())
        return result;
    result.mimeType = parts.first().trimmed().toLower();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts.at(i).trimmed();
        const qsizetype eq = parameter.indexOf('=');
        if (eq < 0 || parameter.left(eq).trimmed().toLower() != "charset")
            continue;
        QByteArray value = parameter.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.mid(1, value.size() - 2);
        result.charset = value;
        break;
    }
    return result;
}

// The document of a finished fetch's body, taken on a worker thread. The work
// holds its own copies, so the fetcher may go or move on meanwhile.
QFuture<std::optional<HtmlDocument>> documentOf(const QByteArray &body, const ContentType &type)
{
    auto promise = std::make_shared<QPromise<std::optional<HtmlDocument>>>();
    QFuture<std::optional<HtmlDocument>> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, body, type] {
        if (type.mimeType == "text/html")
            promise->addResult(std::optional(htmlDocumentFrom(body, type.charset)));
        else
            promise->addResult(std::optional(plainTextDocumentFrom(body, type.charset)));
        promise->finish();
    });
    return future;
}

} // namespace

// The network manager is made for the first fetch, not with the window:
// most starts never look up an address, and the window comes up sooner.
PageFetcher::PageFetcher(QObject *parent) : QObject(parent), m_grace(new QTimer(this))
{
    m_grace->setSingleShot(true);
    m_grace->setTimerType(Qt::PreciseTimer);
    m_grace->setInterval(LateReplyGraceMs);
    connect(m_grace, &QTimer::timeout, this, &PageFetcher::abandon);
}

PageFetcher::~PageFetcher()
{
    abandon();
}

void PageFetcher::Navigate(const QString &url)
{
    abandon();
    const QUrl target = QUrl::fromUserInput(url.trimmed());
    const QString scheme = target.scheme().toLower();
    if (!target.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        // Completes like any other failed fetch: later, from the event loop.
        const quint64 fetch = m_fetch;
        QMetaObject::invokeMethod(
            this,
            [this, fetch] {
                if (fetch == m_fetch)
                    complete(std::nullopt);
            },
            Qt::QueuedConnection);
        return;
    }

    QNetworkRequest request(target);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Keelstart"));
    if (!m_manager) {
        m_manager = new QNetworkAccessManager(this);
        m_manager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    }
    m_reply = m_manager->get(request);
    // Without a bound Qt's network thread reads on into the reply's buffer
    // however fast the body comes, whatever we have read of it.
    m_reply->setReadBufferSize(ReadBufferBytes);
    m_requestSent = false;
    connect(m_reply, &QNetworkReply::requestSent, this, [this] { m_requestSent = true; });
    connect(m_reply, &QNetworkReply::readyRead, this, &PageFetcher::readBody);
    connect(m_reply, &QNetworkReply::finished, this, &PageFetcher::finished);
}

void PageFetcher::Stop()
{
    if (m_parse || m_grace->isActive())
        return; // answered already, or given its time already
    if (m_reply && m_requestSent)
        m_grace->start();
    else
        abandon();
}

void PageFetcher::Abandon()
{
    abandon();
}

const std::optional<HtmlDocument> &PageFetcher::Document() const
{
    return m_document;
}

void PageFetcher::abandon()
{
    ++m_fetch;
    dropReply();
    if (m_parse) {
        // The work finishes on its own; nobody waits for it.
        disconnect(m_parse, nullptr, this, nullptr);
        m_parse->deleteLater();
        m_parse = nullptr;
    }
}

void PageFetcher::dropReply()
{
    m_grace->stop();
    m_body.clear();
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    // Disconnected first: abort() reports finished() at once.
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
}

// Drains the reply as data arrives, so that neither Qt's buffer nor ours ever
// holds more than the limit; a body beyond it ends the fetch at once.
void PageFetcher::readBody()
{
    if (!m_reply)
        return;
    m_body += m_reply->read(MaxBodyBytes + 1 - m_body.size());
    if (m_body.size() > MaxBodyBytes) {
        abandon();
        complete(std::nullopt);
    }
}

void PageFetcher::finished()
{
    if (!m_reply)
        return;
    readBody();
    if (!m_reply)
        return; // over the limit: already completed
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool ok = m_reply->error() == QNetworkReply::NoError && status >= 200 && status <= 299;
    const ContentType type = parseContentType(m_reply->rawHeader("Content-Type"));
    const QByteArray body = m_body;
    dropReply();

    if (!ok || (type.mimeType != "text/html" && type.mimeType != "text/plain")) {
        complete(std::nullopt);
        return;
    }
    auto *parse = new QFutureWatcher<std::optional<HtmlDocument>>(this);
    m_parse = parse;
    connect(parse, &QFutureWatcherBase::finished, this, [this, parse] {
        m_parse = nullptr;
        parse->deleteLater();
        complete(parse->result());
    });
    parse->setFuture(documentOf(body, type));
}

void PageFetcher::complete(std::optional<HtmlDocument> document)
{
    m_document = std::move(document);
    emit DocumentComplete();
}

} // namespace keelstart
