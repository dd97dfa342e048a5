#pragma once

#include <QByteArray>
#include <QObject>
#include <QUrl>

class QTcpSocket;

namespace keelstart {

// What one GET gave: the final response after redirects.
struct HttpResponse
{
    bool ok = false;         // a whole response came; else nothing below counts
    int status = 0;          // the final response's status code
    QByteArray contentType;  // its Content-Type header as sent, the last one given
    QByteArray body;         // its body, without transfer framing
};

// One plain HTTP/1.1 GET over a socket of our own (TLS for https), so that
// every byte the server sends passes through a bound: the status line and
// header lines together at most MaxHeaderBytes, the body at most MaxBodyBytes,
// the socket's buffer at most ReadBufferBytes, a chunk-size line at most
// MaxChunkLineBytes. A response past a bound ends the fetch at once, with the
// connection closed: a server that sends header lines or a body without end
// costs a few hundred KiB, not memory without end.
//
// Redirects (301, 302, 303, 307, 308) are followed up to MaxRedirects times,
// never from https to http. Informational 1xx responses are skipped. The
// request asks for no compression and closes the connection after the
// answer; a body is framed by Content-Length, by chunks, or by the end of the
// connection. A Content-Encoding other than identity, an unknown transfer
// coding or a malformed length ends the fetch without a response. The
// application's proxy is used as Qt's network access would: an HTTP proxy
// gets the absolute URL of an http request and tunnels https; a SOCKS5 proxy
// carries either.
//
// Runs on the thread of the event loop; finished() is emitted once, never
// from inside start(). Deleting the object closes the connection at once.
class HttpGet : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 MaxHeaderBytes = 16 * 1024;
    static constexpr qint64 MaxBodyBytes = 1024 * 1024;
    static constexpr qint64 ReadBufferBytes = 64 * 1024;
    static constexpr qint64 MaxChunkLineBytes = 1024;
    static constexpr int MaxRedirects = 10;

    explicit HttpGet(QObject *parent = nullptr);
    ~HttpGet() override;

    // `url` must be a valid http or https URL.
    void start(const QUrl &url, const QByteArray &userAgent);
    // Closes the connection now; no finished() follows.
    void abort();
    // Whether the first request has been handed to the connection whole.
    bool requestSent() const { return m_requestSent; }
    const HttpResponse &response() const { return m_response; }

signals:
    void finished();

private:
    enum class Phase { StatusLine, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, Done };
    // How a body in Phase::Body ends; a chunked body has phases of its own.
    enum class Framing { Length, UntilClose };

    void connectTo(const QUrl &url);
    void onConnected();
    void onBytesWritten(qint64 bytes);
    void onReadyRead();
    void onClosed();
    // Feeds what the socket gave; false when the response broke a bound or a rule.
    bool feed(const char *data, qsizetype size);
    bool takeLine(const char *&data, qsizetype &size, qint64 limit, QByteArray *line, bool *complete);
    bool headerLine(const QByteArray &line);
    bool headersDone();
    // Forgets the header fields of a response, for the next one.
    void clearHeaders();
    bool appendBody(const char *data, qsizetype size);
    void succeed();
    void fail();
    void dropSocket();
    void report();

    QTcpSocket *m_socket = nullptr;
    QUrl m_url;
    QByteArray m_userAgent;
    QByteArray m_request;
    qint64 m_written = 0;
    bool m_requestSent = false;
    int m_redirects = 0;
    bool m_reported = false;
    bool m_aborted = false;

    Phase m_phase = Phase::StatusLine;
    Framing m_framing = Framing::UntilClose;
    QByteArray m_line;          // an unfinished line
    qint64 m_headerBytes = 0;   // of this response, status line included
    qint64 m_left = 0;          // Length: body bytes to come; chunks: bytes of this chunk
    int m_status = 0;
    QByteArray m_lastName;      // of the last header line, for a folded continuation
    QByteArray m_contentType;
    QByteArray m_contentLength;
    QByteArray m_transferEncoding;
    QByteArray m_contentEncoding;
    QByteArray m_location;
    QByteArray m_body;
    HttpResponse m_response;
};

} // namespace keelstart
