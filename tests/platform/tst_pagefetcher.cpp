#include "platform/pagefetcher.h"

#include <QHash>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace keelstart;

namespace {

QByteArray response(const QByteArray &status, const QByteArray &contentType,
                    const QByteArray &body, const QByteArray &extraHeaders = {})
{
    QByteArray head = "HTTP/1.1 " + status + "\r\n";
    if (!contentType.isEmpty())
        head += "Content-Type: " + contentType + "\r\n";
    head += extraHeaders;
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    return head + body;
}

// A small HTTP server on 127.0.0.1 with canned answers per path. "/never"
// takes the request and never answers; "/endless" streams an HTML body with no
// length until the client goes away (or 64 MiB, so a faulty client cannot
// keep the test running).
class TestServer : public QObject
{
    Q_OBJECT
public:
    TestServer()
    {
        m_pages["/ip"] = response("200 OK", "text/html",
                                  "<html><head><title>What is my IP</title></head>"
                                  "<body><p>Your IP: 84.12.3.4</p></body></html>");
        m_pages["/first"] = response("200 OK", "text/html", "<p>first page</p>");
        m_pages["/empty"] = response("200 OK", "text/html", "");
        m_pages["/emptybody"] = response("200 OK", "text/html", "<html><body></body></html>");
        m_pages["/missing"] = response("404 Not Found", "text/html",
                                       "<p>No page at 84.12.3.4</p>");
        m_pages["/failing"] = response("500 Internal Server Error", "text/plain",
                                       "84.12.3.4");
        m_pages["/redirect"] = response("302 Found", "text/html", "<p>moved 1.1.1.1</p>",
                                        "Location: /ip\r\n");
        m_pages["/loop"] = response("302 Found", "text/html", "", "Location: /loop\r\n");
        m_pages["/plain"] = response("200 OK", "text/plain; charset=utf-8",
                                     "Your IP: 84.12.3.4\r\n");
        m_pages["/latin1"] = response("200 OK", "text/html; charset=ISO-8859-1",
                                      "<p>Caf\xe9 84.12.3.4</p>");
        m_pages["/json"] = response("200 OK", "application/json", "{\"ip\":\"84.12.3.4\"}");
        m_pages["/notype"] = response("200 OK", "", "<p>84.12.3.4</p>");
        m_pages["/limit"] = response("200 OK", "text/plain",
                                     "84.12.3.4 "
                                         + QByteArray(PageFetcher::MaxBodyBytes - 10, 'x'));
        m_pages["/large"] = response("200 OK", "text/html",
                                     "<p>84.12.3.4</p>"
                                         + QByteArray(PageFetcher::MaxBodyBytes, ' '));
        connect(&m_server, &QTcpServer::newConnection, this, &TestServer::accept);
    }

    bool listen() { return m_server.listen(QHostAddress(QHostAddress::LocalHost)); }
    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }
    quint16 port() const { return m_server.serverPort(); }

    int heldOpen() const { return m_heldOpen; }
    int heldClosed() const { return m_heldClosed; }
    int tlsHellos() const { return m_tlsHellos; }

private:
    void accept()
    {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { request(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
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
            socket->write(response("400 Bad Request", "text/plain", "not TLS"));
            socket->disconnectFromHost();
            return;
        }
        if (!buffer.contains("\r\n\r\n"))
            return;
        const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
        buffer.clear();
        const QByteArray path = requestLine.value(1);
        if (path == "/never") {
            ++m_heldOpen;
            connect(socket, &QTcpSocket::disconnected, this, [this] { ++m_heldClosed; });
            return;
        }
        if (path == "/endless") {
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
                          "<p>84.12.3.4</p>");
            auto sent = std::make_shared<qint64>(0);
            auto topUp = [socket, sent] {
                while (socket->state() == QAbstractSocket::ConnectedState
                       && socket->bytesToWrite() < 65536 && *sent < 64 * 1024 * 1024) {
                    *sent += socket->write(QByteArray(65536, ' '));
                }
                if (*sent >= 64 * 1024 * 1024)
                    socket->disconnectFromHost();
            };
            connect(socket, &QTcpSocket::bytesWritten, socket, topUp);
            topUp();
            return;
        }
        socket->write(m_pages.value(path, response("404 Not Found", "text/html", "")));
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QByteArray, QByteArray> m_pages;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    int m_heldOpen = 0;
    int m_heldClosed = 0;
    int m_tlsHellos = 0;
};

constexpr int CompletionWaitMs = 10000;
// How long a completion that must not come is waited for.
constexpr int QuietWaitMs = 500;

} // namespace

class TestPageFetcher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fetch_data();
    void fetch();
    void connectionRefused();
    void httpsIsSpokenAsTls();
    void stopAbandonsPendingFetch();
    void stopAbandonsQueuedFailure();
    void navigateWhilePending();
    void navigateFromCompletionHandler();

private:
    TestServer m_server;
};

void TestPageFetcher::initTestCase()
{
    QVERIFY(m_server.listen());
}

void TestPageFetcher::fetch_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("hasDocument");
    QTest::addColumn<bool>("hasBody");
    QTest::addColumn<QString>("text");

    QTest::newRow("echo page") << "/ip" << true << true << "Your IP: 84.12.3.4";
    QTest::newRow("empty response") << "/empty" << true << false << "";
    QTest::newRow("empty body element") << "/emptybody" << true << true << "";
    QTest::newRow("redirect followed") << "/redirect" << true << true << "Your IP: 84.12.3.4";
    QTest::newRow("text/plain") << "/plain" << true << true << "Your IP: 84.12.3.4\n";
    QTest::newRow("charset from the header") << "/latin1" << true << true
                                             << "Caf\u00e9 84.12.3.4";
    QTest::newRow("body of exactly the limit")
        << "/limit" << true << true
        << QString("84.12.3.4 " + QString(PageFetcher::MaxBodyBytes - 10, QLatin1Char('x')));
    QTest::newRow("404") << "/missing" << false << false << "";
    QTest::newRow("500") << "/failing" << false << false << "";
    QTest::newRow("redirect loop") << "/loop" << false << false << "";
    QTest::newRow("json") << "/json" << false << false << "";
    QTest::newRow("no content type") << "/notype" << false << false << "";
    QTest::newRow("body over the limit") << "/large" << false << false << "";
    QTest::newRow("endless body") << "/endless" << false << false << "";
    QTest::newRow("no scheme means http") << "" << true << true << "Your IP: 84.12.3.4";
    QTest::newRow("other scheme") << "ftp" << false << false << "";
}

void TestPageFetcher::fetch()
{
    QFETCH(QString, path);
    QFETCH(bool, hasDocument);
    QFETCH(bool, hasBody);
    QFETCH(QString, text);

    QString url = m_server.url(path);
    if (path.isEmpty())
        url = QStringLiteral("127.0.0.1:%1/ip").arg(m_server.port());
    else if (path == QLatin1String("ftp"))
        url = QStringLiteral("ftp://127.0.0.1:%1/ip").arg(m_server.port());

    PageFetcher fetcher;
    QSignalSpy completed(&fetcher, &PageFetcher::DocumentComplete);

    // A document from an earlier fetch must not outlive a failed one.
    fetcher.Navigate(m_server.url(QStringLiteral("/first")));
    QVERIFY(completed.wait(CompletionWaitMs));
    QVERIFY(fetcher.Document().has_value());
    QCOMPARE(fetcher.Document()->innerText, QStringLiteral("first page"));

    fetcher.Navigate(url);
    QCOMPARE(completed.count(), 1); // never reported inside Navigate
    QVERIFY(completed.wait(CompletionWaitMs));
    QCOMPARE(completed.count(), 2);
    QCOMPARE(fetcher.Document().has_value(), hasDocument);
    if (hasDocument) {
        QCOMPARE(fetcher.Document()->hasBody, hasBody);
        QCOMPARE(fetcher.Document()->innerText, text);
    }
}

void TestPageFetcher::connectionRefused()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress(QHostAddress::LocalHost)));
    const quint16 port = closed.serverPort();
    closed.close();

    PageFetcher fetcher;
    QSignalSpy completed(&fetcher, &PageFetcher::DocumentComplete);
    fetcher.Navigate(QStringLiteral("http://127.0.0.1:%1/ip").arg(port));
    QCOMPARE(completed.count(), 0);
    QVERIFY(completed.wait(CompletionWaitMs));
    QVERIFY(!fetcher.Document().has_value());
    QTest::qWait(QuietWaitMs);
    QCOMPARE(completed.count(), 1);
}

// HTTPS is fetched over TLS: against a server that speaks only HTTP the
// handshake fails and the fetch completes without a document.
void TestPageFetcher::httpsIsSpokenAsTls()
{
    const int hellosBefore = m_server.tlsHellos();
    PageFetcher fetcher;
    QSignalSpy completed(&fetcher, &PageFetcher::DocumentComplete);
    fetcher.Navigate(QStringLiteral("https://127.0.0.1:%1/ip").arg(m_server.port()));
    QVERIFY(completed.wait(CompletionWaitMs));
    QVERIFY(!fetcher.Document().has_value());
    QCOMPARE(m_server.tlsHellos(), hellosBefore + 1);
}

void TestPageFetcher::stopAbandonsPendingFetch()
{
    const int openBefore = m_server.heldOpen();
    const int closedBefore = m_server.heldClosed();
    PageFetcher fetcher;
    QSignalSpy completed(&fetcher, &PageFetcher::DocumentComplete);
    fetcher.Navigate(m_server.url(QStringLiteral("/never")));
    QTRY_COMPARE_WITH_TIMEOUT(m_server.heldOpen(), openBefore + 1, CompletionWaitMs);

    fetcher.Stop();
    // The connection is closed, not left to hang...
    QTRY_COMPARE_WITH_TIMEOUT(m_server.heldClosed(), closedBefore + 1, CompletionWaitMs);
    // ...and no completion follows for it.
    QTest::qWait(QuietWaitMs);
    QCOMPARE(completed.count(), 0);
    QVERIFY(!fetcher.Document().has_value());

    // The fetcher is usable again afterwards.
    fetcher.Navigate(m_server.url(QStringLiteral("/ip")));
    QVERIFY(completed.wait(CompletionWaitMs));
    QCOMPARE(completed.count(), 1);
    QCOMPARE(fetcher.Document()->innerText, QStringLiteral("Your IP: 84.12.3.4"));
}

void TestPageFetcher::stopAbandonsQueuedFailure()
{
    PageFetcher fetcher;
    QSignalSpy completed(&fetcher, &PageFetcher::DocumentComplete);
    fetcher.Navigate(QStringLiteral("ftp://127.0.0.1/ip"));
    fetcher.Stop();
    QTest::qWait(QuietWaitMs);
    QCOMPARE(completed.count(), 0);
}

void TestPageFetcher::navigateWhilePending()
{
    const int openBefore = m_server.heldOpen();
    const int closedBefore = m_server.heldClosed();
    PageFetcher fetcher;
    QSignalSpy completed(&fetcher, &PageFetcher::DocumentComplete);
    fetcher.Navigate(m_server.url(QStringLiteral("/never")));
    QTRY_COMPARE_WITH_TIMEOUT(m_server.heldOpen(), openBefore + 1, CompletionWaitMs);

    fetcher.Navigate(m_server.url(QStringLiteral("/ip")));
    QVERIFY(completed.wait(CompletionWaitMs));
    QCOMPARE(fetcher.Document()->innerText, QStringLiteral("Your IP: 84.12.3.4"));
    QTRY_COMPARE_WITH_TIMEOUT(m_server.heldClosed(), closedBefore + 1, CompletionWaitMs);
    QTest::qWait(QuietWaitMs);
    QCOMPARE(completed.count(), 1);
}

// The window's completion handler may start the next lookup at once.
void TestPageFetcher::navigateFromCompletionHandler()
{
    PageFetcher fetcher;
    QSignalSpy completed(&fetcher, &PageFetcher::DocumentComplete);
    QStringList texts;
    connect(&fetcher, &PageFetcher::DocumentComplete, this, [&] {
        texts.append(fetcher.Document() ? fetcher.Document()->innerText : QStringLiteral("-"));
        if (texts.size() == 1)
            fetcher.Navigate(m_server.url(QStringLiteral("/ip")));
    });
    fetcher.Navigate(m_server.url(QStringLiteral("/json")));
    QTRY_COMPARE_WITH_TIMEOUT(completed.count(), 2, CompletionWaitMs);
    QCOMPARE(texts, (QStringList{QStringLiteral("-"), QStringLiteral("Your IP: 84.12.3.4")}));
}

QTEST_GUILESS_MAIN(TestPageFetcher)
#include "tst_pagefetcher.moc"
