#pragma once

// A small HTTP server on 127.0.0.1 for the tests that fetch pages. Answers are
// canned per request target, looked up as sent: a path, or the absolute URL
// of a request made to the server as an HTTP proxy. A target with no answer
// gets an empty 404. Every request target is logged in the order received.
//
// Besides canned answers a target may be held open (the request is taken and
// never answered), late (answered after a delay) or endless (a body with no
// length, or in chunks, is streamed until the client goes away), or a head
// without end (a status line, then header lines for ever, as fast as the
// client takes them or one at a time). A TLS handshake, which is not HTTP, is
// counted and answered with a 400 before the connection is closed.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

namespace keelstart::test {

// A complete HTTP/1.1 response that closes the connection. `extraHeaders` are
// whole header lines, each ending in CRLF.
inline QByteArray httpResponse(const QByteArray &status, const QByteArray &contentType,
                               const QByteArray &body, const QByteArray &extraHeaders = {})
{
    QByteArray head = "HTTP/1.1 " + status + "\r\n";
    if (!contentType.isEmpty())
        head += "Content-Type: " + contentType + "\r\n";
    head += extraHeaders;
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    return head + body;
}

class HttpServer
{
public:
    // An endless body stops after this many bytes, so that a faulty client
    // cannot keep a test running.
    static constexpr qint64 EndlessLimit = 256 * 1024 * 1024;

    HttpServer()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] { accept(); });
    }
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    bool listen() { return m_server.listen(QHostAddress(QHostAddress::LocalHost)); }
    quint16 port() const { return m_server.serverPort(); }
    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }

    void setPage(const QByteArray &target, const QByteArray &answer) { m_pages[target] = answer; }
    // Requests for `target` are taken and never answered.
    void holdOpen(const QByteArray &target) { m_heldTargets.insert(target); }
    // Requests for `target` get `start` (a response head with no length, and
    // the body's first bytes), then blanks without end.
    void setEndless(const QByteArray &target, const QByteArray &start) { m_endless[target] = start; }
    // The same with a chunked body: `start` ends with the response head, and
    // chunks of blanks follow without end.
    void setEndlessChunked(const QByteArray &target, const QByteArray &start)
    {
        m_endless[target] = start;
        m_chunked.insert(target);
    }
    // Requests for `target` get "HTTP/1.1 200 OK", then header lines without
    // end: with `intervalMs` 0 as fast as the client takes them, else one
    // line of 40 bytes each `intervalMs`.
    void setEndlessHeaders(const QByteArray &target, int intervalMs)
    {
        m_endlessHeaders[target] = intervalMs;
    }
    // Requests for `target` get `answer` after `delayMs`.
    void setLate(const QByteArray &target, const QByteArray &answer, int delayMs)
    {
        m_pages[target] = answer;
        m_delays[target] = delayMs;
    }

    const QList<QByteArray> &targets() const { return m_targets; }
    void clearTargets() { m_targets.clear(); }
    // Requests held open so far, and how many of their connections the
    // clients have closed.
    int heldOpen() const { return m_heldOpen; }
    int heldClosed() const { return m_heldClosed; }
    int tlsHellos() const { return m_tlsHellos; }
    // Streams without end (bodies and heads) begun so far, how many of their
    // connections the clients have closed, and when the last was closed (ms
    // after its request came; -1 before any). Safe to read from any thread.
    int streamsBegun() const { return m_streamsBegun; }
    int streamsClosed() const { return m_streamsClosed; }
    qint64 lastStreamClosedAfterMs() const { return m_lastStreamClosedAfterMs; }

private:
    void accept()
    {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, &m_server, [this, socket] { request(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, &m_server, [this, socket] {
                m_buffers.remove(socket);
                socket->deleteLater();
            });
        }
    }

    void request(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        if (buffer.startsWith('\x16')) { // a TLS handshake, not HTTP
            ++m_tlsHellos;
            buffer.clear();
            socket->write(httpResponse("400 Bad Request", "text/plain", "not TLS"));
            socket->disconnectFromHost();
            return;
        }
        if (!buffer.contains("\r\n\r\n"))
            return;
        const QByteArray target = buffer.left(buffer.indexOf("\r\n")).split(' ').value(1);
        buffer.clear();
        m_targets.append(target);
        if (m_heldTargets.contains(target)) {
            ++m_heldOpen;
            QObject::connect(socket, &QTcpSocket::disconnected, &m_server, [this] { ++m_heldClosed; });
            return;
        }
        if (m_endless.contains(target)) {
            watchStream(socket);
            const QByteArray blanks(65536, ' ');
            stream(socket, m_endless.value(target),
                   m_chunked.contains(target) ? "10000\r\n" + blanks + "\r\n" : blanks);
            return;
        }
        if (m_endlessHeaders.contains(target)) {
            watchStream(socket);
            const QByteArray line = "X-Filler: " + QByteArray(28, 'a') + "\r\n"; // 40 bytes
            const int interval = m_endlessHeaders.value(target);
            if (interval == 0) {
                QByteArray lines;
                while (lines.size() < 65536)
                    lines += line;
                stream(socket, "HTTP/1.1 200 OK\r\n", lines);
            } else {
                socket->write("HTTP/1.1 200 OK\r\n");
                auto *timer = new QTimer(socket);
                QObject::connect(timer, &QTimer::timeout, socket, [socket, line] {
                    if (socket->state() == QAbstractSocket::ConnectedState)
                        socket->write(line);
                });
                timer->start(interval);
            }
            return;
        }
        if (m_delays.contains(target)) {
            const QByteArray answer = m_pages.value(target);
            QTimer::singleShot(m_delays.value(target), socket, [socket, answer] {
                socket->write(answer);
                socket->disconnectFromHost();
            });
            return;
        }
        socket->write(m_pages.value(target, httpResponse("404 Not Found", "text/html", "")));
        socket->disconnectFromHost();
    }

    // Counts a stream and the client's close of its connection.
    void watchStream(QTcpSocket *socket)
    {
        ++m_streamsBegun;
        auto since = std::make_shared<QElapsedTimer>();
        since->start();
        QObject::connect(socket, &QTcpSocket::disconnected, &m_server, [this, since] {
            m_lastStreamClosedAfterMs = since->elapsed();
            ++m_streamsClosed;
        });
    }

    // Writes `start`, then keeps up to 64 KiB of `piece` queued until the
    // client goes away or EndlessLimit is reached.
    static void stream(QTcpSocket *socket, const QByteArray &start, const QByteArray &piece)
    {
        socket->write(start);
        auto sent = std::make_shared<qint64>(0);
        auto topUp = [socket, sent, piece] {
            while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 65536
                   && *sent < EndlessLimit) {
                *sent += socket->write(piece);
            }
            if (*sent >= EndlessLimit)
                socket->disconnectFromHost();
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, topUp);
        topUp();
    }

    QHash<QByteArray, QByteArray> m_pages;
    QHash<QByteArray, QByteArray> m_endless;
    QSet<QByteArray> m_chunked;
    QHash<QByteArray, int> m_delays;
    QHash<QByteArray, int> m_endlessHeaders;
    QSet<QByteArray> m_heldTargets;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<QByteArray> m_targets;
    int m_heldOpen = 0;
    int m_heldClosed = 0;
    int m_tlsHellos = 0;
    std::atomic<int> m_streamsBegun = 0;
    std::atomic<int> m_streamsClosed = 0;
    std::atomic<qint64> m_lastStreamClosedAfterMs = -1;
    // Last, so that it goes first: its sockets and their connections go
    // before the state they use.
    QTcpServer m_server;
};

// An HttpServer on a thread of its own, so that it sends as fast as the
// connection takes it, whatever the test's own thread is doing.
class HttpServerThread
{
public:
    explicit HttpServerThread(const std::function<void(HttpServer &)> &setUp)
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
        QMetaObject::invokeMethod(
            &m_context,
            [this, &setUp] {
                m_server = std::make_unique<HttpServer>();
                setUp(*m_server);
                if (!m_server->listen())
                    m_server.reset();
            },
            Qt::BlockingQueuedConnection);
    }
    HttpServerThread(const HttpServerThread &) = delete;
    HttpServerThread &operator=(const HttpServerThread &) = delete;
    ~HttpServerThread()
    {
        QMetaObject::invokeMethod(&m_context, [this] { m_server.reset(); },
                                  Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    bool listening() const { return m_server != nullptr; }
    // The port is fixed once listening, so reading it here is safe.
    QString url(const QString &path) const { return m_server->url(path); }
    // For its counters, which may be read from any thread.
    const HttpServer &server() const { return *m_server; }

private:
    QThread m_thread;
    QObject m_context; // lives on m_thread; gone before it
    std::unique_ptr<HttpServer> m_server;
};

} // namespace keelstart::test
