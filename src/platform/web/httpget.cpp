/*
 * Runs one GET as a state machine over a socket. start() clears what belongs to the whole fetch,
 * connectTo() clears what belongs to one response and opens the connection, and the socket's
 * signals then bring its bytes to feed(). feed() moves m_phase from the status line through
 * headers and body to Done, and returns false once a response breaks a rule. The socket handlers
 * turn the outcome into succeed() or fail(); succeed() goes back to connectTo() for a redirect,
 * and otherwise both close the socket and end in report(). m_socket is null while no connection is
 * current.
 */
#include "httpget.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>
#include <cstring>

namespace keelstart {

namespace {

// headersDone() and succeed() both combine this test with a non-empty Location. The two must
// agree: the first skips the body exactly where the second goes on to the next URL.
bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A header value without the blanks around it, and list items of it.
QList<QByteArray> listItems(const QByteArray &value)
{
    // Lower case makes later comparisons ignore case, and blank items vanish: "gzip, , Chunked"
    // gives "gzip" and "chunked", an empty value gives an empty list.
    QList<QByteArray> items;
    for (const QByteArray &item : value.split(',')) {
        const QByteArray trimmed = item.trimmed().toLower();
        if (!trimmed.isEmpty())
            items << trimmed;
    }
    return items;
}

// Content-Length: one decimal number, or a list of the same number repeated
// (as a proxy that joined duplicate lines sends it). -1 for anything else.
qint64 contentLength(const QByteArray &value)
{
    // -1 also means that no number has been seen yet. Splitting an empty value still gives one
    // empty item, so it is refused in the loop.
    qint64 length = -1;
    for (const QByteArray &item : value.split(',')) {
        const QByteArray digits = item.trimmed();
        // At most 18 digits stay below 10^18, so toLongLong() cannot overflow. The digit test also
        // refuses signs, which toLongLong() would accept.
        if (digits.isEmpty() || digits.size() > 18
            || !std::all_of(digits.cbegin(), digits.cend(), [](char c) { return c >= '0' && c <= '9'; }))
            return -1;
        const qint64 n = digits.toLongLong();
        // "5, 5" gives 5, while "5, 6" leaves the end of the body ambiguous and gives -1.
        if (length >= 0 && n != length)
            return -1;
        length = n;
    }
    return length;
}

QByteArray hostHeader(const QUrl &url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // QUrl gives an IPv6 host without its brackets. They have to come back, or its colons could
    // not be told from the one before the port: "::1" becomes "[::1]".
    if (host.contains(':'))
        host = '[' + host + ']';
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    // The port is named only if it differs from the scheme's own: 8080 is appended, while 443 with
    // https is left out.
    if (url.port() != -1 && url.port() != defaultPort)
        host += ':' + QByteArray::number(url.port());
    return host;
}

QByteArray pathAndQuery(const QUrl &url)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    // A request line needs a path, so a URL that has only a host asks for "/". The fragment is
    // never part of the target.
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    return target;
}

} // namespace

HttpGet::HttpGet(QObject *parent) : QObject(parent) {}

HttpGet::~HttpGet()
{
    // Cuts the socket's signals before the members go away. A report still queued is discarded by
    // Qt along with its receiver.
    dropSocket();
}

void HttpGet::start(const QUrl &url, const QByteArray &userAgent)
{
    m_userAgent = userAgent;
    // These values span all redirects of a fetch, so they are reset here and not in connectTo().
    // Resetting m_redirects there would let a redirect loop run forever.
    m_redirects = 0;
    m_reported = false;
    m_aborted = false;
    m_requestSent = false;
    connectTo(url);
}

void HttpGet::connectTo(const QUrl &url)
{
    // For a redirect this closes the connection whose signal is still being handled. Everything
    // below is then reset, so that no header, partial line or byte count of the old response leaks
    // into the next.
    dropSocket();
    m_url = url;
    m_phase = Phase::StatusLine;
    m_framing = Framing::UntilClose;
    m_line.clear();
    m_headerBytes = 0;
    m_left = 0;
    m_status = 0;
    clearHeaders();
    m_body.clear();
    m_written = 0;

    const bool tls = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    // No socket exists yet at this point. fail() copes with that, and its report still comes from
    // the event loop.
    if (tls && !QSslSocket::supportsSsl()) {
        fail();
        return;
    }
    QString host = url.host();
    quint16 port = quint16(url.port(tls ? 443 : 80));
    QByteArray target = pathAndQuery(url);
    QByteArray proxyAuthorization;

    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    // Only the first proxy offered is used; the others are not tried if it fails. An empty list
    // means a direct connection.
    const QNetworkProxy proxy = proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
    // Set explicitly, since a socket left at its default would take the application's proxy by
    // itself. A request already addressed to an HTTP proxy would then be sent through that proxy a
    // second time.
    QNetworkProxy socketProxy(QNetworkProxy::NoProxy);
    const bool httpProxy = proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::HttpCachingProxy;
    if (httpProxy && !tls) {
        // An HTTP proxy takes the request itself, with the absolute URL.
        host = proxy.hostName();
        port = proxy.port();
        // User name and password in the URL are kept from the proxy, and a fragment has no place
        // in a request.
        target = url.toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
        if (!proxy.user().isEmpty())
            proxyAuthorization =
                "Proxy-Authorization: Basic " + (proxy.user() + u':' + proxy.password()).toUtf8().toBase64() + "\r\n";
    } else if (proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::Socks5Proxy) {
        socketProxy = proxy; // a tunnel that Qt's socket opens
    }

    // Host names the server of the URL even when the connection goes to a proxy.
    // proxyAuthorization brings its own line end, so that an empty one leaves no blank line, which
    // would end the request early.
    m_request = "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader(url) + "\r\nUser-Agent: " + m_userAgent
                + "\r\nAccept: */*\r\nAccept-Encoding: identity\r\n" + proxyAuthorization
                + "Connection: close\r\n\r\n";

    QTcpSocket *socket = tls ? new QSslSocket(this) : new QTcpSocket(this);
    m_socket = socket;
    socket->setProxy(socketProxy);
    // Qt's buffer holds no more than this; what it holds is drained at once.
    socket->setReadBufferSize(ReadBufferBytes);
    connect(socket, &QTcpSocket::bytesWritten, this, &HttpGet::onBytesWritten);
    connect(socket, &QTcpSocket::readyRead, this, &HttpGet::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &HttpGet::onClosed);
    // A server closing the connection is reported as an error too, although it is the regular end
    // of a body without a length. It therefore goes to onClosed(), and every other error ends the
    // fetch.
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            onClosed();
        else
            fail();
    });
    if (tls) {
        auto *ssl = static_cast<QSslSocket *>(socket);
        // The request waits for the end of the TLS handshake. No certificate error is ignored, so
        // a failed check arrives as errorOccurred and ends in fail().
        connect(ssl, &QSslSocket::encrypted, this, &HttpGet::onConnected);
        ssl->connectToHostEncrypted(host, port, url.host());
    } else {
        connect(socket, &QTcpSocket::connected, this, &HttpGet::onConnected);
        socket->connectToHost(host, port);
    }
}

void HttpGet::abort()
{
    // Closing the socket is not enough: a report may already be queued, and it looks at this flag
    // when it runs.
    m_aborted = true;
    dropSocket();
}

void HttpGet::onConnected()
{
    if (m_socket)
        m_socket->write(m_request);
}

void HttpGet::onBytesWritten(qint64 bytes)
{
    // The request may leave in pieces: one of 300 bytes reported as 200 and then 100 sets the flag
    // at the second call. The flag then stays set through redirects.
    m_written += bytes;
    if (m_written >= m_request.size())
        m_requestSent = true;
}

void HttpGet::onReadyRead()
{
    char buffer[16384];
    // Reads until nothing is left, because readyRead is not repeated for bytes left lying and a
    // full buffer would stop the socket from reading on.
    while (m_socket) {
        const qint64 n = m_socket->read(buffer, sizeof buffer);
        if (n <= 0)
            return;
        if (!feed(buffer, qsizetype(n))) {
            fail();
            return;
        }
        // Bytes after the end of the response are left unread. The return matters for a redirect:
        // m_socket then already belongs to the next connection.
        if (m_phase == Phase::Done) {
            succeed();
            return;
        }
    }
}

void HttpGet::onClosed()
{
    if (!m_socket)
        return;
    // What came before the end is read first.
    onReadyRead();
    if (!m_socket)
        return;
    // Closing ends a body properly only where no length was given. If 100 bytes were announced and
    // 60 came, the response is cut short and counts as failed.
    if (m_phase == Phase::Body && m_framing == Framing::UntilClose)
        succeed();
    else
        fail();
}

bool HttpGet::feed(const char *data, qsizetype size)
{
    // The socket may cut the response anywhere, so all progress is kept in members. "HTTP/1.1 20"
    // followed by "0 OK" in the next call is read as one line.
    while (size > 0 && m_phase != Phase::Done) {
        switch (m_phase) {
        case Phase::StatusLine:
        case Phase::Headers:
        case Phase::Trailers: {
            QByteArray line;
            bool complete = false;
            // The limit is what remains of the header budget: after 16000 of 16384 bytes, a line
            // may have 384, its line feed included. Trailers draw on the same budget.
            if (!takeLine(data, size, MaxHeaderBytes - m_headerBytes, &line, &complete))
                return false;
            if (!complete)
                return true;
            // Counted before the carriage return is cut off, so that the bytes as sent are
            // charged.
            m_headerBytes += line.size() + 1;
            if (line.endsWith('\r'))
                line.chop(1);
            if (m_phase == Phase::StatusLine) {
                // "HTTP/1.1 200 OK"; the reason may be missing.
                const QList<QByteArray> parts = line.split(' ');
                bool isNumber = false;
                m_status = parts.value(1).toInt(&isNumber);
                // value(1) is empty if the part is missing, which then fails as a number.
                // "HTTP/1.1 200" passes; "HTTP/2 200" and a status of two or four digits do not.
                if (!line.startsWith("HTTP/1.") || parts.size() < 2 || !isNumber || parts.value(1).size() != 3)
                    return false;
                m_phase = Phase::Headers;
            } else if (m_phase == Phase::Headers) {
                // headerLine() looks at the first character, so it must not get an empty line. The
                // empty line ends the headers, and headersDone() picks the next phase.
                if (line.isEmpty() ? !headersDone() : !headerLine(line))
                    return false;
            } else if (line.isEmpty()) {
                m_phase = Phase::Done;
            }
            break;
        }
        case Phase::Body: {
            const qsizetype n = m_framing == Framing::Length ? qsizetype(std::min<qint64>(m_left, size)) : size;
            if (!appendBody(data, n))
                return false;
            data += n;
            size -= n;
            // With 10 bytes to come and 4 received, 6 remain and the phase stays. Without a length
            // m_left is not touched, and only the end of the connection ends the body.
            if (m_framing == Framing::Length && (m_left -= n) == 0)
                m_phase = Phase::Done;
            break;
        }
        case Phase::ChunkSize:
        case Phase::ChunkEnd: {
            QByteArray line;
            bool complete = false;
            if (!takeLine(data, size, MaxChunkLineBytes, &line, &complete))
                return false;
            if (!complete)
                return true;
            line = line.trimmed();
            if (m_phase == Phase::ChunkEnd) {
                if (!line.isEmpty())
                    return false;
                m_phase = Phase::ChunkSize;
                break;
            }
            const qsizetype semicolon = line.indexOf(';'); // chunk extensions are ignored
            const QByteArray hex = (semicolon < 0 ? line : line.left(semicolon)).trimmed();
            bool isNumber = false;
            // Fifteen hex digits fit in 60 bits, so the number cannot overflow. "1A;x=y" gives 26;
            // an empty or longer size leaves isNumber false.
            const qint64 chunk = hex.size() <= 15 ? hex.toLongLong(&isNumber, 16) : -1;
            if (!isNumber || chunk < 0 || hex.startsWith('+') || hex.startsWith('-'))
                return false;
            // Refuses a chunk by its announced size, before its data arrives: with 1000000 bytes
            // held, 48576 more are accepted and 48577 are not.
            if (chunk > MaxBodyBytes - m_body.size())
                return false;
            m_left = chunk;
            m_phase = chunk == 0 ? Phase::Trailers : Phase::ChunkData;
            break;
        }
        case Phase::ChunkData: {
            const qsizetype n = qsizetype(std::min<qint64>(m_left, size));
            if (!appendBody(data, n))
                return false;
            data += n;
            size -= n;
            if ((m_left -= n) == 0)
                m_phase = Phase::ChunkEnd;
            break;
        }
        case Phase::Done:
            break;
        }
    }
    return true;
}

// Takes bytes up to and including the next "\n" into `line` (without it),
// keeping an unfinished line for the next call. False when the line, with
// what was kept of it, would be longer than `limit`.
bool HttpGet::takeLine(const char *&data, qsizetype &size, qint64 limit, QByteArray *line, bool *complete)
{
    const char *nl = static_cast<const char *>(std::memchr(data, '\n', size_t(size)));
    const qsizetype n = nl ? qsizetype(nl - data) : size;
    // Checked before appending, so m_line never outgrows the limit. With a limit of 10 and 6 bytes
    // kept, "abc" and its line feed fit, "abcd" and its line feed do not.
    if (m_line.size() + n + (nl ? 1 : 0) > limit)
        return false;
    m_line.append(data, n);
    data += n;
    size -= n;
    *complete = nl != nullptr;
    if (nl) {
        ++data;
        --size;
        *line = m_line;
        m_line.clear();
    }
    return true;
}

bool HttpGet::headerLine(const QByteArray &line)
{
    if (line.front() == ' ' || line.front() == '\t') {
        // A folded line continues the last header's value.
        if (m_lastName.isEmpty())
            return false;
        QByteArray *value = m_lastName == "content-type" ? &m_contentType
                            : m_lastName == "location"   ? &m_location
                                                         : nullptr;
        if (value)
            *value += ' ' + line.trimmed();
        return true;
    }
    const qsizetype colon = line.indexOf(':');
    // Covers a line without a colon as well as one with an empty name. Only the first colon
    // separates, so a value may contain more of them.
    if (colon <= 0)
        return false;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    m_lastName = name;
    if (name == "content-type") {
        m_contentType = value;
    } else if (name == "location") {
        m_location = value;
    } else if (name == "content-length") {
        // Repeated lines are joined rather than replaced, so that contentLength() sees conflicting
        // values: "5" and "5" become "5,5", which is still 5.
        m_contentLength += (m_contentLength.isEmpty() ? "" : ",") + value;
    } else if (name == "transfer-encoding") {
        m_transferEncoding += (m_transferEncoding.isEmpty() ? "" : ",") + value;
    } else if (name == "content-encoding") {
        m_contentEncoding += (m_contentEncoding.isEmpty() ? "" : ",") + value;
    }
    return true;
}

void HttpGet::clearHeaders()
{
    m_lastName.clear();
    m_contentType.clear();
    m_contentLength.clear();
    m_transferEncoding.clear();
    m_contentEncoding.clear();
    m_location.clear();
}

bool HttpGet::headersDone()
{
    if (m_status >= 100 && m_status <= 199) {
        if (m_status == 101)
            return false; // no protocol switch was asked for
        // An interim response: the real one follows, within the same budget.
        m_phase = Phase::StatusLine;
        clearHeaders();
        return true;
    }
    for (const QByteArray &coding : listItems(m_contentEncoding)) {
        if (coding != "identity")
            return false;
    }
    // Comes before the framing checks, so that a redirect is followed even if its unread body is
    // announced as too large.
    if (isRedirect(m_status) && !m_location.isEmpty()) {
        m_phase = Phase::Done; // its body is not needed
        return true;
    }
    // These have no body whatever their headers say. Waiting for the Content-Length of a 304 would
    // wait for bytes that never come.
    if (m_status == 204 || m_status == 304) {
        m_phase = Phase::Done;
        return true;
    }
    if (!m_transferEncoding.isEmpty()) {
        const QList<QByteArray> codings = listItems(m_transferEncoding);
        // Transfer-Encoding is looked at first and so overrides a Content-Length. The list must be
        // exactly "chunked"; "gzip, chunked" is refused.
        if (codings != QList<QByteArray>{"chunked"})
            return false;
        m_phase = Phase::ChunkSize;
        return true;
    }
    if (!m_contentLength.isEmpty()) {
        const qint64 length = contentLength(m_contentLength);
        if (length < 0 || length > MaxBodyBytes)
            return false;
        m_framing = Framing::Length;
        m_left = length;
        // An empty body is done at once: in Phase::Body no byte would arrive to end it, and the
        // closing connection would count as a failure.
        m_phase = length == 0 ? Phase::Done : Phase::Body;
        return true;
    }
    m_framing = Framing::UntilClose;
    m_phase = Phase::Body;
    return true;
}

bool HttpGet::appendBody(const char *data, qsizetype size)
{
    // For a body that runs to the end of the connection this is the only bound, as no size was
    // announced to check beforehand.
    if (m_body.size() + size > MaxBodyBytes)
        return false;
    m_body.append(data, size);
    return true;
}

void HttpGet::succeed()
{
    if (isRedirect(m_status) && !m_location.isEmpty()) {
        // Location may be relative: "../c" seen from the path "/a/b" leads to "/c".
        const QUrl next = m_url.resolved(QUrl::fromEncoded(m_location));
        const QString scheme = next.scheme().toLower();
        const bool downgrade = m_url.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http");
        // Counted before the comparison, so the tenth redirect is still followed and the eleventh
        // fails.
        if (++m_redirects > MaxRedirects || !next.isValid() || next.host().isEmpty() || downgrade
            || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
            fail();
            return;
        }
        connectTo(next);
        return;
    }
    // ok says only that the response is complete. A 404, or a redirect status without a Location,
    // ends here too, so the status has to be checked separately.
    m_response.ok = true;
    m_response.status = m_status;
    m_response.contentType = m_contentType;
    m_response.body = std::move(m_body);
    m_body.clear();
    dropSocket();
    report();
}

void HttpGet::fail()
{
    // An empty response replaces whatever was there, so that no partial result can be read after a
    // failure.
    m_response = HttpResponse();
    m_body.clear();
    dropSocket();
    report();
}

void HttpGet::dropSocket()
{
    if (!m_socket)
        return;
    QTcpSocket *socket = m_socket;
    // abort() can emit disconnected before it returns. Clearing the pointer and cutting the
    // signals first keeps onClosed() from running for a connection given up on purpose.
    m_socket = nullptr;
    disconnect(socket, nullptr, this, nullptr);
    socket->abort(); // closes the connection now, whatever is buffered
    // This may run inside one of the socket's own signals, where deleting it directly would pull
    // it from under its caller.
    socket->deleteLater();
}

// Always later, from the event loop: never inside start() or a caller's call.
void HttpGet::report()
{
    if (m_reported)
        return;
    m_reported = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Tested on delivery, not when queued, so that an abort() in between still silences
            // the signal.
            if (!m_aborted)
                emit finished();
        },
        Qt::QueuedConnection);
}

} // namespace keelstart
