/*
 * Drives a PageFetcher against local HTTP servers with canned answers and checks when
 * DocumentComplete comes and what Document then holds. A test calls Navigate, lets the event loop
 * run, and compares both the signal count and the server's view of the connection. The tests share
 * one server, filled and started in initTestCase; the two that measure memory run their own on a
 * separate thread. Counters of the shared server carry over from test to test, so they are
 * compared with a value read earlier or cleared first.
 */
#include "platform/web/pagefetcher.h"

#include "support/httpserver.h"
#include "support/procinfo.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QTcpServer>
#include <QTest>

using namespace keelstart;

namespace {

using keelstart::test::HttpServer;
using keelstart::test::HttpServerThread;
using keelstart::test::httpResponse;

// Canned answers per path. "/never" takes the request and never answers;
// "/endless" streams an HTML body with no length until the client goes away.
void addPages(HttpServer &server)
{
    // Both the shared server and the threaded ones are filled by this function, so nothing in it
    // may depend on the state of a test.
    server.setPage("/ip", httpResponse("200 OK", "text/html",
                                   "<html><head><title>What is my IP</title></head>"
                                   "<body><p>Your IP: 84.12.3.4</p></body></html>"));
    server.setPage("/first", httpResponse("200 OK", "text/html", "<p>first page</p>"));
    server.setPage("/empty", httpResponse("200 OK", "text/html", ""));
    server.setPage("/emptybody", httpResponse("200 OK", "text/html", "<html><body></body></html>"));
    // The error pages carry an address on purpose: a body that comes with an error status must not
    // turn into a document.
    server.setPage("/missing", httpResponse("404 Not Found", "text/html", "<p>No page at 84.12.3.4</p>"));
    server.setPage("/failing", httpResponse("500 Internal Server Error", "text/plain", "84.12.3.4"));
    // The redirect's own body holds a decoy address, so a fetch that stopped here would show the
    // wrong text.
    server.setPage("/redirect", httpResponse("302 Found", "text/html", "<p>moved 1.1.1.1</p>", "Location: /ip\r\n"));
    server.setPage("/loop", httpResponse("302 Found", "text/html", "", "Location: /loop\r\n"));
    server.setPage("/plain", httpResponse("200 OK", "text/plain; charset=utf-8", "Your IP: 84.12.3.4\r\n"));
    server.setPage("/latin1", httpResponse("200 OK", "text/html; charset=ISO-8859-1", "<p>Caf\xe9 84.12.3.4</p>"));
    server.setPage("/json", httpResponse("200 OK", "application/json", "{\"ip\":\"84.12.3.4\"}"));
    server.setPage("/notype", httpResponse("200 OK", "", "<p>84.12.3.4</p>"));
    server.setPage("/limit", httpResponse("200 OK", "text/plain",
                                      "84.12.3.4 " + QByteArray(PageFetcher::MaxBodyBytes - 10, 'x')));
    // The paragraph is 16 bytes and the spaces alone fill the limit, so the body is 16 bytes too
    // long. The address at its start must not be reported all the same.
    server.setPage("/large", httpResponse("200 OK", "text/html",
                                      "<p>84.12.3.4</p>" + QByteArray(PageFetcher::MaxBodyBytes, ' ')));
    // Two chunks of 9 bytes each, with a chunk extension and a trailer, neither of which may show
    // up in the text.
    server.setPage("/chunks", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "9;ext=1\r\nYour IP: \r\n9\r\n84.12.3.4\r\n0\r\nX-Trailer: 1\r\n\r\n");
    // Without a length or chunks, the end of the connection is what ends the body.
    server.setPage("/untilclose", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nYour IP: 84.12.3.4");
    // The interim answer has no body, and the real answer follows on the same connection, so the
    // reader has to go on after the first empty line.
    server.setPage("/continue", "HTTP/1.1 100 Continue\r\n\r\n"
                                + httpResponse("200 OK", "text/plain", "Your IP: 84.12.3.4"));
    // Only the header says gzip; the bytes are plain text. The row in fetch_data expects no
    // document.
    server.setPage("/gzip", httpResponse("200 OK", "text/plain", "Your IP: 84.12.3.4", "Content-Encoding: gzip\r\n"));
    // The two lengths contradict each other and neither matches the 9 bytes sent, so where the
    // body ends cannot be told.
    server.setPage("/badlength", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5, 6\r\n\r\n"
                                 "84.12.3.4");
    // Header lines of just under and just over the bound, in all.
    const QByteArray status = "HTTP/1.1 200 OK\r\n";
    const QByteArray tail = "Content-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n";
    // Makes a head of exactly total bytes, counting the empty line that ends it. The 12 is
    // "X-Filler: " with its line end, and the 2 is that empty line.
    const auto filler = [&](qint64 total) {
        return "X-Filler: " + QByteArray(total - status.size() - tail.size() - 2 - 12, 'a') + "\r\n";
    };
    // This pair differs by a single byte: the first head is exactly MaxHeaderBytes and is
    // accepted, the second is one byte longer and is refused.
    server.setPage("/headlimit", status + filler(PageFetcher::MaxHeaderBytes) + tail + "\r\n84.12.3.4");
    server.setPage("/headover", status + filler(PageFetcher::MaxHeaderBytes + 1) + tail + "\r\n84.12.3.4");
    server.holdOpen("/never");
    // The delay has to stay below PageFetcher::LateReplyGraceMs, or the "within the grace" rows
    // would lose their answer.
    server.setLate("/late", httpResponse("200 OK", "text/html", "<p>Your IP: 84.12.3.4</p>"), 1500);
    server.setLate("/late404", httpResponse("404 Not Found", "text/html", "<p>84.12.3.4</p>"), 1500);
    // Chunk sizes are hexadecimal: 10 means the 16 bytes of the paragraph.
    server.setEndlessChunked("/chunked", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                         "Transfer-Encoding: chunked\r\n\r\n"
                                         "10\r\n<p>84.12.3.4</p>\r\n");
    server.setEndlessHeaders("/headers", 0);
    // The pause keeps the head under its bound for long enough that a Stop can come first; without
    // a pause, as for "/headers", the bound is reached first.
    server.setEndlessHeaders("/slowheaders", 100);
    server.setEndless("/endless", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
                                  "<p>84.12.3.4</p>");
}

// An upper limit only: the waits that use it return as soon as the awaited thing happens.
// QuietWaitMs is spent in full each time, so raising it slows every test that uses it.
constexpr int CompletionWaitMs = 10000;
// How long a completion that must not come is waited for.
constexpr int QuietWaitMs = 500;

} // namespace

// QtTest runs the slots in the order of their declaration. This matters for the memory tests,
// because the process's peak memory carries over from one to the next.
class TestPageFetcher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fetch_data();
    void fetch();
    void connectionRefused();
    void httpsIsSpokenAsTls();
    void abandonClosesPendingFetch();
    void stopWaitsForAnAnswerUnderWay_data();
    void stopWaitsForAnAnswerUnderWay();
    void stopAbandonsQueuedFailure();
    void endlessBodyHoldsLittle();
    void endlessHeadersEndTheFetch();
    void slowHeadersClosedAtGraceEnd();
    void navigateWhilePending();
    void navigateFromCompletionHandler();

private:
    // Lives as long as the test object, so connections and counts from one test are still there in
    // the next.
    HttpServer m_server;
};

// QtTest calls this before the first test and runs none of them if it fails. The pages are set
// before listening, so no request can find them missing.
void TestPageFetcher::initTestCase()
{
    addPages(m_server);
    QVERIFY(m_server.listen());
}

// The path column also holds two markers that are not paths, the empty string and "ftp", which
// fetch turns into special addresses. Where hasDocument is false, hasBody and text are not looked
// at.
void TestPageFetcher::fetch_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("hasDocument");
    QTest::addColumn<bool>("hasBody");
    QTest::addColumn<QString>("text");

    QTest::newRow("echo page") << "/ip" << true << true << "Your IP: 84.12.3.4";
    // A good status with no content is still a document, just one without a body; it is not a
    // failed fetch.
    QTest::newRow("empty response") << "/empty" << true << false << "";
    QTest::newRow("empty body element") << "/emptybody" << true << true << "";
    QTest::newRow("redirect followed") << "/redirect" << true << true << "Your IP: 84.12.3.4";
    // Plain text keeps its final line end, turned from CR LF into a newline, whereas the HTML rows
    // end without one.
    QTest::newRow("text/plain") << "/plain" << true << true << "Your IP: 84.12.3.4\n";
    QTest::newRow("charset from the header") << "/latin1" << true << true
                                             << "Caf\u00e9 84.12.3.4";
    QTest::newRow("body of exactly the limit")
        << "/limit" << true << true
        << QString("84.12.3.4 " + QString(PageFetcher::MaxBodyBytes - 10, QLatin1Char('x')));
    QTest::newRow("chunked body") << "/chunks" << true << true << "Your IP: 84.12.3.4";
    QTest::newRow("body until the connection ends") << "/untilclose" << true << true << "Your IP: 84.12.3.4";
    QTest::newRow("100 Continue first") << "/continue" << true << true << "Your IP: 84.12.3.4";
    QTest::newRow("head of exactly the limit") << "/headlimit" << true << true << "84.12.3.4";
    QTest::newRow("head over the limit") << "/headover" << false << false << "";
    QTest::newRow("compressed body") << "/gzip" << false << false << "";
    QTest::newRow("two lengths") << "/badlength" << false << false << "";
    QTest::newRow("404") << "/missing" << false << false << "";
    QTest::newRow("500") << "/failing" << false << false << "";
    QTest::newRow("redirect loop") << "/loop" << false << false << "";
    QTest::newRow("json") << "/json" << false << false << "";
    QTest::newRow("no content type") << "/notype" << false << false << "";
    QTest::newRow("body over the limit") << "/large" << false << false << "";
    // The whole address arrives at the start, but the body passes its limit before it ends, so the
    // fetch completes with nothing.
    QTest::newRow("endless body") << "/endless" << false << false << "";
    QTest::newRow("endless chunked body") << "/chunked" << false << false << "";
    QTest::newRow("no scheme means http") << "" << true << true << "Your IP: 84.12.3.4";
    // A scheme that is not fetched must still complete through the signal, so that the caller is
    // not left waiting.
    QTest::newRow("other scheme") << "ftp" << false << false << "";
}

void TestPageFetcher::fetch()
{
    QFETCH(QString, path);
    QFETCH(bool, hasDocument);
    QFETCH(bool, hasBody);
    QFETCH(QString, text);

    QString url = m_server.url(path);
    // Leaves out the scheme, which the fetcher has to supply itself.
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
    // Needs a second emission, since the first was used up above. The count of 2 then shows that
    // the row's fetch reported once.
    QVERIFY(completed.wait(CompletionWaitMs));
    QCOMPARE(completed.count(), 2);
    QCOMPARE(fetcher.Document().has_value(), hasDocument);
    // Document() is empty after a failed fetch and may not be dereferenced then.
    if (hasDocument) {
        QCOMPARE(fetcher.Document()->hasBody, hasBody);
        QCOMPARE(fetcher.Document()->innerText, text);
    }
}

void TestPageFetcher::connectionRefused()
{
    // Listening for a moment lets the system pick a free port; once it is closed again, a
    // connection to it is refused. The port is read before close() because it is gone afterwards.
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
    // Leaves time for a second report of the same failure, which would raise the count to 2.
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
    // Exactly one more: no hello would mean the request went out unencrypted, and two would mean
    // the fetch tried again.
    QCOMPARE(m_server.tlsHellos(), hellosBefore + 1);
}

// Abandon (the window's end) closes the connection at once, with no
// completion, well before a late answer's grace would end.
void TestPageFetcher::abandonClosesPendingFetch()
{
    const int openBefore = m_server.heldOpen();
    const int closedBefore = m_server.heldClosed();
    PageFetcher fetcher;
    QSignalSpy completed(&fetcher, &PageFetcher::DocumentComplete);
    fetcher.Navigate(m_server.url(QStringLiteral("/never")));
    // Waits until the server holds the request, so that Abandon meets a connection that is really
    // open and not one still being made.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.heldOpen(), openBefore + 1, CompletionWaitMs);

    fetcher.Abandon();
    // Half the grace is the limit here: if Abandon waited for a late answer as Stop does, the
    // connection would still be open and this would fail.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.heldClosed(), closedBefore + 1,
                              PageFetcher::LateReplyGraceMs / 2);
    QTest::qWait(QuietWaitMs);
    QCOMPARE(completed.count(), 0);
    QVERIFY(!fetcher.Document().has_value());

    // The fetcher is usable again afterwards.
    fetcher.Navigate(m_server.url(QStringLiteral("/ip")));
    // Completions from the abandoned fetch would be counted here as well, so the count of 1 also
    // shows that it stayed silent.
    QVERIFY(completed.wait(CompletionWaitMs));
    QCOMPARE(completed.count(), 1);
    QCOMPARE(fetcher.Document()->innerText, QStringLiteral("Your IP: 84.12.3.4"));
}

// Stop (the time-out) after the request has gone out: an answer that comes
// within the grace completes as any other, with or without a document; one
// that never comes is abandoned when the grace ends, without a completion.
void TestPageFetcher::stopWaitsForAnAnswerUnderWay_data()
{
    // The columns split two things that are easily confused: whether the signal comes at all, and
    // whether a document comes with it. The 404 row has the first without the second.
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("completes");
    QTest::addColumn<bool>("hasDocument");

    QTest::newRow("page within the grace") << "/late" << true << true;
    QTest::newRow("error status within the grace") << "/late404" << true << false;
    QTest::newRow("no answer") << "/never" << false << false;
}

void TestPageFetcher::stopWaitsForAnAnswerUnderWay()
{
    QFETCH(QString, path);
    QFETCH(bool, completes);
    QFETCH(bool, hasDocument);

    // Empties the list of requests, so that a size of 1 below means this row's request has
    // arrived.
    m_server.clearTargets();
    const int closedBefore = m_server.heldClosed();
    PageFetcher fetcher;
    QSignalSpy completed(&fetcher, &PageFetcher::DocumentComplete);
    fetcher.Navigate(m_server.url(path));
    // Stop gives the grace only to a request that has gone out, so the test must not call it
    // earlier.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.targets().size(), 1, CompletionWaitMs);
    // Started before the first Stop, so the time measured cannot come out shorter than the grace
    // itself.
    QElapsedTimer sinceStop;
    sinceStop.start();
    fetcher.Stop();
    fetcher.Stop(); // a second Stop neither ends nor lengthens the grace

    if (completes) {
        QVERIFY(completed.wait(CompletionWaitMs));
        QCOMPARE(fetcher.Document().has_value(), hasDocument);
        if (hasDocument)
            QCOMPARE(fetcher.Document()->innerText, QStringLiteral("Your IP: 84.12.3.4"));
    } else {
        // The server sees the connection close; with no completion signal to wait for, this is the
        // only outward sign that the grace has ended.
        QTRY_COMPARE_WITH_TIMEOUT(m_server.heldClosed(), closedBefore + 1,
                                  PageFetcher::LateReplyGraceMs + CompletionWaitMs);
        // The 100 ms are slack for a timer that fires a little early. A clearly shorter time would
        // mean that the second Stop cut the grace off.
        QVERIFY2(sinceStop.elapsed() >= PageFetcher::LateReplyGraceMs - 100,
                 qPrintable(QString::number(sinceStop.elapsed())));
        QTest::qWait(QuietWaitMs);
        QVERIFY(!fetcher.Document().has_value());
    }
    QCOMPARE(completed.count(), completes ? 1 : 0);
}

// An address that cannot be fetched fails without any request, and the failure is reported later
// from the event loop. Stop comes before the loop has had a turn, so the report is still pending
// and has to be dropped; there is no answer under way to wait for.
void TestPageFetcher::stopAbandonsQueuedFailure()
{
    PageFetcher fetcher;
    QSignalSpy completed(&fetcher, &PageFetcher::DocumentComplete);
    fetcher.Navigate(QStringLiteral("ftp://127.0.0.1/ip"));
    fetcher.Stop();
    QTest::qWait(QuietWaitMs);
    QCOMPARE(completed.count(), 0);
}

// A second Navigate replaces the first: the old connection is closed and its fetch never reports,
// so one completion comes for two calls, and it belongs to the later one.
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
    // The signal of the new fetch may come before the server has noticed that the old connection
    // is gone, so this is waited for rather than compared at once.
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
    // Starts a new fetch while the signal of the old one is still being delivered, so the fetcher
    // must have finished with its old state before it emits.
    connect(&fetcher, &PageFetcher::DocumentComplete, this, [&] {
        // "-" marks a completion without a document, so that it cannot be mistaken for an empty
        // page.
        texts.append(fetcher.Document() ? fetcher.Document()->innerText : QStringLiteral("-"));
        // Only the first completion starts another fetch; without this check each one would start
        // the next for ever.
        if (texts.size() == 1)
            fetcher.Navigate(m_server.url(QStringLiteral("/ip")));
    });
    fetcher.Navigate(m_server.url(QStringLiteral("/json")));
    QTRY_COMPARE_WITH_TIMEOUT(completed.count(), 2, CompletionWaitMs);
    // The JSON page gives no document and the second page does, in that order. The extra
    // parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(texts, (QStringList{QStringLiteral("-"), QStringLiteral("Your IP: 84.12.3.4")}));
}

// A figure of this process's /proc status ("VmRSS", "VmHWM"), in bytes.
qint64 ownStatusBytes(const char *field)
{
    return keelstart::test::statusBytes(QCoreApplication::applicationPid(), field);
}

// The resident memory of this process, in bytes.
qint64 residentBytes()
{
    return ownStatusBytes("VmRSS");
}

// A body that never ends, with and without chunks, from a server on a thread
// of its own that sends as fast as the connection takes it, while the event
// loop here is kept busy: what the fetch holds stays near the limit.
void TestPageFetcher::endlessBodyHoldsLittle()
{
    // The server needs its own thread here, because the timer below puts this one to sleep and
    // would slow the sender down with it.
    const HttpServerThread server(addPages);
    QVERIFY(server.listening());

    for (const char *path : {"/endless", "/chunked"}) {
        PageFetcher fetcher;
        QSignalSpy completed(&fetcher, &PageFetcher::DocumentComplete);
        // Read anew for each path, so that memory kept from the first round is not charged to the
        // second.
        const qint64 before = residentBytes();
        QVERIFY(before > 0);
        qint64 peak = before;
        // The event loop gets a turn only every 20 ms, as a busy window's
        // does; Qt's network thread meanwhile reads what it may.
        QTimer busy;
        // Sleeps 15 of every 20 ms and measures right after the sleep, when the data that arrived
        // meanwhile has not yet been handled and the most is held.
        connect(&busy, &QTimer::timeout, this, [&] {
            QThread::msleep(15);
            peak = std::max(peak, residentBytes());
        });
        busy.start(20);
        fetcher.Navigate(server.url(QString::fromLatin1(path)));
        QVERIFY(completed.wait(CompletionWaitMs));
        // The timer still runs during this wait, so growth after the completion is sampled too, as
        // when a connection goes on being read.
        QTest::qWait(QuietWaitMs);
        peak = std::max(peak, residentBytes());
        QVERIFY(!fetcher.Document().has_value());
        qInfo("%s: peak %lld KiB above the start", path, (peak - before) >> 10);
        // Resident memory also includes network buffers and what the allocator keeps, so the bound
        // is a multiple of the body limit. A fetch that kept everything the server sends would go
        // on growing past it.
        QVERIFY2(peak - before < 16 * PageFetcher::MaxBodyBytes,
                 qPrintable(QStringLiteral("%1: %2 MiB more").arg(path).arg((peak - before) >> 20)));
    }
}

// A server that answers "200 OK" and then sends header lines for ever, as
// fast as the connection takes them, from a thread of its own: the fetch ends
// without a document once the head passes its bound, closing the connection
// at once, and memory stays where it was.
void TestPageFetcher::endlessHeadersEndTheFetch()
{
    const HttpServerThread server(addPages);
    QVERIFY(server.listening());
    // Read while the server's thread is running; the counts are of this server alone and start
    // afresh with it.
    const HttpServer &counters = server.server();

    PageFetcher fetcher;
    QSignalSpy completed(&fetcher, &PageFetcher::DocumentComplete);
    const qint64 rssBefore = residentBytes();
    // VmHWM is the highest resident size the process has reached, kept by the kernel. It catches a
    // peak between two samples, but shows growth only above what earlier tests reached, which is
    // why the sampled peak is checked as well.
    const qint64 hwmBefore = ownStatusBytes("VmHWM");
    QVERIFY(rssBefore > 0 && hwmBefore > 0);
    qint64 peak = rssBefore;
    QTimer sample;
    connect(&sample, &QTimer::timeout, this, [&] { peak = std::max(peak, residentBytes()); });
    sample.start(5);
    QElapsedTimer clock;
    clock.start();
    fetcher.Navigate(server.url(QStringLiteral("/headers")));
    QVERIFY(completed.wait(CompletionWaitMs));
    const qint64 completedAfter = clock.elapsed();
    QVERIFY(!fetcher.Document().has_value());
    // An absolute count is enough here, as no other test uses this server.
    QTRY_COMPARE_WITH_TIMEOUT(counters.streamsClosed(), 1, CompletionWaitMs);
    QTest::qWait(QuietWaitMs);
    sample.stop();
    peak = std::max(peak, residentBytes());
    const qint64 hwmGrowth = ownStatusBytes("VmHWM") - hwmBefore;
    qInfo("completed after %lld ms, closed %lld ms after the request; peak %lld KiB above the start, "
          "VmHWM %lld KiB higher",
          completedAfter, counters.lastStreamClosedAfterMs(), (peak - rssBefore) >> 10, hwmGrowth >> 10);
    QCOMPARE(completed.count(), 1);
    // The connection has to close when the head passes its bound. Nobody calls Stop in this test,
    // so no grace can be what ended it.
    QVERIFY2(counters.lastStreamClosedAfterMs() < 2000, qPrintable(QString::number(counters.lastStreamClosedAfterMs())));
    QVERIFY2(peak - rssBefore < 4 * PageFetcher::MaxBodyBytes, qPrintable(QString::number(peak - rssBefore)));
    QVERIFY2(hwmGrowth < 4 * PageFetcher::MaxBodyBytes, qPrintable(QString::number(hwmGrowth)));
}

// Header lines that come slowly, one each 100 ms, stay under the bound for
// a long time: the time-out's Stop gives them the grace, and its end closes
// the connection, with no completion.
void TestPageFetcher::slowHeadersClosedAtGraceEnd()
{
    const int closedBefore = m_server.streamsClosed();
    PageFetcher fetcher;
    QSignalSpy completed(&fetcher, &PageFetcher::DocumentComplete);
    fetcher.Navigate(m_server.url(QStringLiteral("/slowheaders")));
    // One more begun than closed means that exactly one stream is open, whatever earlier tests
    // have added to both counts.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.streamsBegun(), m_server.streamsClosed() + 1, CompletionWaitMs);
    // At one line each 100 ms this lets about three lines through, so Stop meets an answer that
    // has begun but is still in its head.
    QTest::qWait(300); // a few lines in
    QElapsedTimer sinceStop;
    sinceStop.start();
    fetcher.Stop();
    QTRY_COMPARE_WITH_TIMEOUT(m_server.streamsClosed(), closedBefore + 1,
                              PageFetcher::LateReplyGraceMs + CompletionWaitMs);
    const qint64 closedAfter = sinceStop.elapsed();
    qInfo("closed %lld ms after the Stop", closedAfter);
    // The lower limit shows that the grace is given in full; the upper one below shows that header
    // lines arriving meanwhile do not extend it.
    QVERIFY2(closedAfter >= PageFetcher::LateReplyGraceMs - 100, qPrintable(QString::number(closedAfter)));
    QVERIFY2(closedAfter < PageFetcher::LateReplyGraceMs + 1000, qPrintable(QString::number(closedAfter)));
    QTest::qWait(QuietWaitMs);
    QCOMPARE(completed.count(), 0);
    QVERIFY(!fetcher.Document().has_value());
}

// The fetcher needs an event loop but no windows, and a QCoreApplication provides that.
QTEST_GUILESS_MAIN(TestPageFetcher)
#include "tst_pagefetcher.moc"
