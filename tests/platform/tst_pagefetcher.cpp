#include "platform/pagefetcher.h"

#include "support/httpserver.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace keelstart;

namespace {

using keelstart::test::HttpServer;
using keelstart::test::httpResponse;

// Canned answers per path. "/never" takes the request and never answers;
// "/endless" streams an HTML body with no length until the client goes away.
void addPages(HttpServer &server)
{
    server.setPage("/ip", httpResponse("200 OK", "text/html",
                                   "<html><head><title>What is my IP</title></head>"
                                   "<body><p>Your IP: 84.12.3.4</p></body></html>"));
    server.setPage("/first", httpResponse("200 OK", "text/html", "<p>first page</p>"));
    server.setPage("/empty", httpResponse("200 OK", "text/html", ""));
    server.setPage("/emptybody", httpResponse("200 OK", "text/html", "<html><body></body></html>"));
    server.setPage("/missing", httpResponse("404 Not Found", "text/html", "<p>No page at 84.12.3.4</p>"));
    server.setPage("/failing", httpResponse("500 Internal Server Error", "text/plain", "84.12.3.4"));
    server.setPage("/redirect", httpResponse("302 Found", "text/html", "<p>moved 1.1.1.1</p>", "Location: /ip\r\n"));
    server.setPage("/loop", httpResponse("302 Found", "text/html", "", "Location: /loop\r\n"));
    server.setPage("/plain", httpResponse("200 OK", "text/plain; charset=utf-8", "Your IP: 84.12.3.4\r\n"));
    server.setPage("/latin1", httpResponse("200 OK", "text/html; charset=ISO-8859-1", "<p>Caf\xe9 84.12.3.4</p>"));
    server.setPage("/json", httpResponse("200 OK", "application/json", "{\"ip\":\"84.12.3.4\"}"));
    server.setPage("/notype", httpResponse("200 OK", "", "<p>84.12.3.4</p>"));
    server.setPage("/limit", httpResponse("200 OK", "text/plain",
                                      "84.12.3.4 " + QByteArray(PageFetcher::MaxBodyBytes - 10, 'x')));
    server.setPage("/large", httpResponse("200 OK", "text/html",
                                      "<p>84.12.3.4</p>" + QByteArray(PageFetcher::MaxBodyBytes, ' ')));
    server.holdOpen("/never");
    server.setEndless("/endless", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
                                  "<p>84.12.3.4</p>");
}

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
    HttpServer m_server;
};

void TestPageFetcher::initTestCase()
{
    addPages(m_server);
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
