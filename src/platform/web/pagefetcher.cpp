#include "pagefetcher.h"

#include "htmltext.h"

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
    if (!target.isValid() || target.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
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
    m_get = new HttpGet(this);
    connect(m_get, &HttpGet::finished, this, &PageFetcher::finished);
    m_get->start(target, QByteArrayLiteral("Keelstart"));
}

void PageFetcher::Stop()
{
    if (m_parse || m_grace->isActive())
        return; // answered already, or given its time already
    if (m_get && m_get->requestSent())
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
    dropRequest();
    if (m_parse) {
        // The work finishes on its own; nobody waits for it.
        disconnect(m_parse, nullptr, this, nullptr);
        m_parse->deleteLater();
        m_parse = nullptr;
    }
}

void PageFetcher::dropRequest()
{
    m_grace->stop();
    if (!m_get)
        return;
    HttpGet *get = m_get;
    m_get = nullptr;
    disconnect(get, nullptr, this, nullptr);
    // abort() closes its connection now; the object itself goes later,
    // since this may run from inside its own signal.
    get->abort();
    get->deleteLater();
}

void PageFetcher::finished()
{
    if (!m_get)
        return;
    const HttpResponse response = m_get->response();
    dropRequest();
    const ContentType type = parseContentType(response.contentType);
    const bool ok = response.ok && response.status >= 200 && response.status <= 299;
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
    parse->setFuture(documentOf(response.body, type));
}

void PageFetcher::complete(std::optional<HtmlDocument> document)
{
    m_document = std::move(document);
    emit DocumentComplete();
}

} // namespace keelstart
