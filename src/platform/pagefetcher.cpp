#include "pagefetcher.h"

#include "htmltext.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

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

} // namespace

// The network manager is made for the first fetch, not with the window:
// most starts never look up an address, and the window comes up sooner.
PageFetcher::PageFetcher(QObject *parent) : QObject(parent) {}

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
    connect(m_reply, &QNetworkReply::readyRead, this, &PageFetcher::readBody);
    connect(m_reply, &QNetworkReply::finished, this, &PageFetcher::finished);
}

void PageFetcher::Stop()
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
    abandon();

    if (!ok) {
        complete(std::nullopt);
        return;
    }
    if (type.mimeType == "text/html")
        complete(htmlDocumentFrom(body, type.charset));
    else if (type.mimeType == "text/plain")
        complete(plainTextDocumentFrom(body, type.charset));
    else
        complete(std::nullopt);
}

void PageFetcher::complete(std::optional<HtmlDocument> document)
{
    m_document = std::move(document);
    emit DocumentComplete();
}

} // namespace keelstart
