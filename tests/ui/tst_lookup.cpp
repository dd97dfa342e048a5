// The host's addresses: Refresh fills the LAN box at once and looks the
// Internet address up on a web page, under the time-out IpTimeout, against a
// real HTTP server on 127.0.0.1. Every test points IpServerUrl at that server
// before the window is made; the one test that needs the built-in URL routes
// it through the same server as an HTTP proxy, so nothing leaves the machine.

#include "uitest.h"

#include "support/httpserver.h"
#include "support/procinfo.h"

#include "base/error.h"
#include "platform/net/localaddress.h"
#include "platform/web/pagefetcher.h"
#include "ui/actionlist.h"
#include "ui/dialogs.h"
#include "ui/radiogroup.h"
#include "ui/timer.h"
#include "ui/webbrowser.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTcpServer>
#include <QUrl>

using namespace keelstart;
// Named one by one, so that helpers added to the shared fixture later cannot
// clash with this file's own.
using keelstart::test::Forms;
using keelstart::test::HttpServer;
using keelstart::test::HttpServerThread;
using keelstart::test::httpResponse;
using keelstart::test::Sandbox;
using keelstart::test::SeenBox;
using keelstart::test::idle;
using keelstart::test::settings;
using keelstart::test::storedInteger;
using keelstart::test::verifyTestEnded;

namespace {

QByteArray htmlPage(const QByteArray &body)
{
    return httpResponse("200 OK", "text/html",
                        "<html><head><title>What is my IP</title></head><body>" + body + "</body></html>");
}

// Answers every modal box that opens while it lives and records it. A box is
// closed with OK once `closeWhen` holds (by default at once); `onOpen` sees
// the box as it first appears, while its nested loop runs.
class BoxRecorder : public QObject
{
public:
    BoxRecorder()
    {
        connect(&m_timer, &QTimer::timeout, this, &BoxRecorder::poll);
        m_timer.start(10);
    }

    std::function<void(QMessageBox *)> onOpen;
    std::function<bool(qint64 openMs)> closeWhen;
    QList<SeenBox> boxes;

    QStringList texts() const
    {
        QStringList result;
        for (const SeenBox &b : boxes)
            result << b.text;
        return result;
    }

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        if (modal != m_current) {
            m_current = modal;
            m_opened.start();
            auto *box = qobject_cast<QMessageBox *>(modal);
            boxes.append(box ? SeenBox{box->windowTitle(), box->text(), box->icon()}
                             : SeenBox{modal->windowTitle(), QStringLiteral("<not a message box>"),
                                       QMessageBox::NoIcon});
            if (box && onOpen)
                onOpen(box);
        }
        if (!m_current)
            return;
        // A box still waiting for its condition is closed after 30 s all the
        // same, so that a failing test cannot hang.
        if (closeWhen && !closeWhen(m_opened.elapsed()) && m_opened.elapsed() < 30000)
            return;
        QWidget *current = m_current;
        m_current = nullptr;
        auto *box = qobject_cast<QMessageBox *>(current);
        if (box && box->button(QMessageBox::Ok))
            box->button(QMessageBox::Ok)->click();
        else
            current->close();
    }

    QTimer m_timer;
    QPointer<QWidget> m_current;
    QElapsedTimer m_opened;
};

// The resident memory of this process, in bytes.
qint64 residentBytes()
{
    return keelstart::test::statusBytes(QCoreApplication::applicationPid(), "VmRSS");
}

QString dword(const QString &name, qint32 value)
{
    return QStringLiteral("\"%1\"=dword:%2\n").arg(name).arg(quint32(value), 8, 16, QLatin1Char('0'));
}

QString text(const QString &name, const QString &value)
{
    return QStringLiteral("\"%1\"=\"%2\"\n").arg(name, value);
}

// The settings key with `values`, and one installation.
QString settingsSection(const QString &values)
{
    return QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n") + values
           + QStringLiteral("\n[Software\\\\Wendmoor\\\\Keelstart\\\\Installations] 1700000000\n"
                            "\"Gold\"=\"/nowhere/gold\"\n");
}

// Multiplayer with role Client: the window starts idle, one click from a lookup.
QString multiplayerClient()
{
    return dword("GameType", 1) + dword("ClientServer", 0);
}

// The settings of a client whose lookup fetches `url`, with `more` values.
QString clientLookingUp(const QString &url, const QString &more)
{
    return settingsSection(multiplayerClient() + text("IpServerUrl", url) + more);
}

QString storedText(const QString &name)
{
    try {
        return settings()->readString(name);
    } catch (const Error &e) {
        return e.text();
    }
}

void showWindow(TMainForm &f)
{
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
}

// The user switches the role to Server; the LAN box being empty, Refresh runs.
void chooseServer(TMainForm &f)
{
    QVERIFY(f.edServerLanAddr->text().isEmpty());
    QVERIFY(f.rgClientServer->isEnabled());
    f.rgClientServer->item(1)->click();
    QCOMPARE(f.rgClientServer->itemIndex(), 1);
}

// Refresh is available: the idle-time update (which the test's own waits do
// not run, as they never block) enables the action and its button.
bool refreshAvailable(TMainForm &f)
{
    idle(f);
    return f.acRefresh->enabled() && f.btAddrRefresh->isEnabled();
}

// The user presses "Aktualisieren".
void pressRefresh(TMainForm &f)
{
    QVERIFY(refreshAvailable(f));
    f.btAddrRefresh->click();
}

constexpr int LongTimeout = 30000; // no row of the page table may time out
constexpr int QuietMs = 400;       // how long a fetch that must not happen is waited for

const QByteArray IP_PAGE = htmlPage("<p>Your IP: 84.12.3.4</p>");

} // namespace

class TestLookup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void page_data();
    void page();
    void neverAnswers();
    void completionAfterTimeOut();
    void lateAnswer_data();
    void lateAnswer();
    void hostilePage_data();
    void hostilePage();
    void timeoutSetting_data();
    void timeoutSetting();
    void defaultUrl_data();
    void defaultUrl();
    void urlOfWrongType();
    void otherSelections_data();
    void otherSelections();
    void restoredServerLooksUpBeforeShow();
    void twoRefreshes();
    void settingsReadAfresh();

private:
    HttpServer m_server;
};

void TestLookup::initTestCase()
{
    QVERIFY(m_server.listen());
    m_server.setPage("/ip", IP_PAGE);
    m_server.holdOpen("/never");
}

void TestLookup::cleanup()
{
    verifyTestEnded();
}

// What the page gives decides the Internet box and the message.
void TestLookup::page_data()
{
    QTest::addColumn<QByteArray>("answer"); // empty: a port where nobody listens
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("message");

    const QString noIp = QStringLiteral("Kann Internet-IP nicht ermitteln");
    const QString noServer = QStringLiteral("Kann Web-Server nicht kontaktieren");

    QTest::newRow("Your IP") << IP_PAGE << "84.12.3.4" << "";
    QTest::newRow("two addresses, the first wins")
        << htmlPage("<p>Forwarded for 10.1.2.3</p><p>Your IP: 84.12.3.4</p>") << "10.1.2.3" << "";
    QTest::newRow("address only in the title")
        << httpResponse("200 OK", "text/html",
                        "<html><head><title>1.1.1.1</title></head><body>You: 84.12.3.4</body></html>")
        << "84.12.3.4" << "";
    QTest::newRow("text/plain") << httpResponse("200 OK", "text/plain", "84.12.3.4\n") << "84.12.3.4" << "";
    QTest::newRow("redirect") << httpResponse("302 Found", "text/html", "<p>moved 1.1.1.1</p>",
                                              "Location: /ip\r\n")
                              << "84.12.3.4" << "";
    QTest::newRow("empty body") << htmlPage("") << "" << noIp;
    QTest::newRow("empty response") << httpResponse("200 OK", "text/html", "") << "" << noIp;
    QTest::newRow("no address") << htmlPage("<p>Your IP: 84.12.3</p>") << "" << noIp;
    QTest::newRow("404") << httpResponse("404 Not Found", "text/html", "<p>84.12.3.4</p>") << "" << noServer;
    QTest::newRow("500") << httpResponse("500 Internal Server Error", "text/plain", "84.12.3.4") << ""
                         << noServer;
    QTest::newRow("not a page") << httpResponse("200 OK", "application/json", "{\"ip\":\"84.12.3.4\"}")
                                << "" << noServer;
    QTest::newRow("over 1 MiB")
        << httpResponse("200 OK", "text/html",
                        "<p>84.12.3.4</p>" + QByteArray(PageFetcher::MaxBodyBytes, ' '))
        << "" << noServer;
    QTest::newRow("nobody listens") << QByteArray() << "" << noServer;
}

void TestLookup::page()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, address);
    QFETCH(QString, message);

    QByteArray path = "/page/" + QByteArray(QTest::currentDataTag()).toLower();
    for (char &c : path)
        if (!QChar::isLetterOrNumber(c) && c != '/')
            c = '-';
    QString url = m_server.url(QString::fromLatin1(path));
    if (answer.isEmpty()) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress(QHostAddress::LocalHost)));
        url = QStringLiteral("http://127.0.0.1:%1/ip").arg(closed.serverPort());
    } else {
        m_server.setPage(path, answer);
    }
    m_server.clearTargets();

    Sandbox sandbox;
    sandbox.writeUserReg(clientLookingUp(url, dword("IpTimeout", LongTimeout)));
    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);
    BoxRecorder boxes;

    chooseServer(f);
    QCOMPARE(f.edServerLanAddr->text(), TPowersock().GetLocalIP());
    QVERIFY(f.webTimer->isActive());
    QCOMPARE(f.webTimer->interval(), LongTimeout);
    QCOMPARE(ScreenCursor(), Qt::WaitCursor);
    idle(f);
    QVERIFY(!f.acRefresh->enabled() && !f.btAddrRefresh->isEnabled());
    QVERIFY(!f.acStart->enabled());

    // The completion's message, if any, has been shown and closed by the time
    // the handler has disarmed the timer and returned.
    QTRY_VERIFY_WITH_TIMEOUT(!f.webTimer->isActive(), LongTimeout);
    QCOMPARE(f.edServerInetAddr->text(), address);
    QCOMPARE(boxes.texts(), message.isEmpty() ? QStringList() : QStringList{message});
    for (const SeenBox &box : std::as_const(boxes.boxes)) {
        QCOMPARE(box.title, QStringLiteral("Keelstart"));
        QCOMPARE(box.icon, QMessageBox::NoIcon);
    }
    QCOMPARE(ScreenCursor(), Qt::ArrowCursor);
    QVERIFY(refreshAvailable(f));
    if (!answer.isEmpty()) {
        QVERIFY(m_server.targets().size() >= 1);
        QCOMPARE(m_server.targets().first(), path);
    }
}

// A page that never answers: after the interval the fetch is abandoned and
// exactly one message says so, however long the user leaves it open.
void TestLookup::neverAnswers()
{
    const int interval = 300;
    m_server.clearTargets();
    const int heldClosed = m_server.heldClosed();
    Sandbox sandbox;
    sandbox.writeUserReg(clientLookingUp(m_server.url("/never"), dword("IpTimeout", interval)));
    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);

    BoxRecorder boxes;
    bool timerArmedUnderBox = true;
    Qt::CursorShape cursorUnderBox = Qt::ArrowCursor;
    QElapsedTimer clock;
    qint64 boxAfterMs = -1;
    boxes.onOpen = [&](QMessageBox *) {
        boxAfterMs = clock.elapsed();
        timerArmedUnderBox = f.webTimer->isActive();
        cursorUnderBox = ScreenCursor();
    };
    boxes.closeWhen = [&](qint64 openMs) { return openMs >= 4 * interval; };

    clock.start();
    chooseServer(f);
    QCOMPARE(f.webTimer->interval(), interval);
    // A coarse timer may fire up to 5 % early: this one keeps its interval.
    QCOMPARE(f.webTimer->timerType(), Qt::PreciseTimer);
    QVERIFY(!refreshAvailable(f));
    QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), 1, 10000);
    QCOMPARE(boxes.texts(), QStringList{"Web-Server antwortet nicht!"});
    QCOMPARE(boxes.boxes.first().title, QStringLiteral("Keelstart"));
    QVERIFY2(boxAfterMs >= interval, qPrintable(QString::number(boxAfterMs))); // never early
    QVERIFY(!timerArmedUnderBox);
    QCOMPARE(cursorUnderBox, Qt::WaitCursor); // reset only once the box is closed
    // The fetch was abandoned once a late answer's grace had passed: the
    // connection is closed, and no completion came.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.heldClosed(), heldClosed + 1,
                              PageFetcher::LateReplyGraceMs + 10000);

    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), 10000);
    QTest::qWait(3 * interval);
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(m_server.targets(), QList<QByteArray>{"/never"});
    QVERIFY(f.edServerInetAddr->text().isEmpty());
    QCOMPARE(ScreenCursor(), Qt::ArrowCursor);
    QVERIFY(!f.webTimer->isActive());
    QVERIFY(refreshAvailable(f));
}

// Every document-complete event is handled, whether or not a lookup is
// pending: a page that arrives after the time-out (here while its message is
// still open) still fills the Internet box.
void TestLookup::completionAfterTimeOut()
{
    const int interval = 300;
    Sandbox sandbox;
    sandbox.writeUserReg(clientLookingUp(m_server.url("/never"), dword("IpTimeout", interval)));
    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);

    BoxRecorder boxes;
    Qt::CursorShape cursorAtCompletion = Qt::WaitCursor;
    boxes.onOpen = [&](QMessageBox *) { f.browser->Navigate(m_server.url("/ip")); };
    boxes.closeWhen = [&](qint64) {
        if (f.edServerInetAddr->text().isEmpty())
            return false;
        cursorAtCompletion = ScreenCursor();
        return true;
    };

    chooseServer(f);
    QTRY_VERIFY_WITH_TIMEOUT(boxes.boxes.size() == 1 && !QApplication::activeModalWidget(), 30000);
    QCOMPARE(boxes.texts(), QStringList{"Web-Server antwortet nicht!"});
    QCOMPARE(f.edServerInetAddr->text(), QStringLiteral("84.12.3.4"));
    QCOMPARE(cursorAtCompletion, Qt::ArrowCursor);
    QCOMPARE(ScreenCursor(), Qt::ArrowCursor);
    QVERIFY(!f.webTimer->isActive());
}

// A page that answers after the time-out: once the time-out's message has
// been shown, the answer is handled as any completion (box, cursor, timer,
// messages), as long as it comes within the fetcher's grace.
void TestLookup::lateAnswer_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("afterTimeOutMs");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("messages");

    const QString timedOut = QStringLiteral("Web-Server antwortet nicht!");
    QTest::newRow("address") << IP_PAGE << 1000 << "84.12.3.4" << QStringList{timedOut};
    QTest::newRow("no address") << htmlPage("<p>Your IP: unknown</p>") << 1000 << ""
                                << QStringList{timedOut, "Kann Internet-IP nicht ermitteln"};
    QTest::newRow("error status")
        << httpResponse("404 Not Found", "text/html", "<p>84.12.3.4</p>") << 1000 << ""
        << QStringList{timedOut, "Kann Web-Server nicht kontaktieren"};
    QTest::newRow("after the grace")
        << IP_PAGE << PageFetcher::LateReplyGraceMs + 1000 << "" << QStringList{timedOut};
}

void TestLookup::lateAnswer()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, afterTimeOutMs);
    QFETCH(QString, address);
    QFETCH(QStringList, messages);

    const int interval = 300;
    const QByteArray path = "/late/" + QByteArray(QTest::currentDataTag()).replace(' ', '-');
    m_server.setLate(path, answer, interval + afterTimeOutMs);
    Sandbox sandbox;
    sandbox.writeUserReg(
        clientLookingUp(m_server.url(QString::fromLatin1(path)), dword("IpTimeout", interval)));
    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);
    BoxRecorder boxes;

    chooseServer(f);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), 1, 10000);
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QVERIFY(f.edServerInetAddr->text().isEmpty());
    QCOMPARE(ScreenCursor(), Qt::ArrowCursor);
    QVERIFY(refreshAvailable(f));

    // Long enough for the answer and the grace, whichever ends first.
    QTest::qWait(std::min(afterTimeOutMs, PageFetcher::LateReplyGraceMs) + 1000);
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QCOMPARE(boxes.texts(), messages);
    QCOMPARE(f.edServerInetAddr->text(), address);
    QCOMPARE(ScreenCursor(), Qt::ArrowCursor);
    QVERIFY(!f.webTimer->isActive());
    QVERIFY(refreshAvailable(f));
}

// Pages made to cost: the window keeps handling events throughout (a timer
// here ticks every 10 ms on the window's thread), and what the launcher holds
// stays near the page limit. The server runs on a thread of its own, so that
// it sends as fast as the connection takes it.
void TestLookup::hostilePage_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("message");

    QTest::newRow("100000 open elements, then unmatched end tags") << QByteArray("/divs")
                                                                   << "84.12.3.4" << "";
    QTest::newRow("endless chunked body") << QByteArray("/chunked") << ""
                                          << "Kann Web-Server nicht kontaktieren";
}

void TestLookup::hostilePage()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, address);
    QFETCH(QString, message);

    const HttpServerThread server([](HttpServer &s) {
        QByteArray page = "<html><body>" + QByteArray("<div>").repeated(100000);
        const QByteArray tail = "84.12.3.4";
        page += QByteArray("</x>").repeated((PageFetcher::MaxBodyBytes - page.size() - tail.size()) / 4);
        s.setPage("/divs", httpResponse("200 OK", "text/html", page + tail));
        s.setEndlessChunked("/chunked", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                        "Transfer-Encoding: chunked\r\n\r\n");
    });
    QVERIFY(server.listening());
    Sandbox sandbox;
    sandbox.writeUserReg(clientLookingUp(server.url(QString::fromLatin1(path)),
                                         dword("IpTimeout", LongTimeout)));
    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);
    BoxRecorder boxes;

    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    qint64 peakGrowth = 0;
    const qint64 before = residentBytes();
    QVERIFY(before > 0);
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    connect(&ticks, &QTimer::timeout, &f, [&] {
        longestGap = std::max(longestGap, sinceTick.restart());
        peakGrowth = std::max(peakGrowth, residentBytes() - before);
    });
    sinceTick.start();
    ticks.start(10);

    chooseServer(f);
    QTRY_VERIFY_WITH_TIMEOUT(!f.webTimer->isActive(), LongTimeout);
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QTest::qWait(100);
    ticks.stop();

    QCOMPARE(f.edServerInetAddr->text(), address);
    QCOMPARE(boxes.texts(), message.isEmpty() ? QStringList() : QStringList{message});
    qInfo("longest gap between ticks %lld ms, memory %lld KiB above the start", longestGap,
          peakGrowth >> 10);
    // The page costs its text step a few milliseconds; a margin for a busy
    // machine. The parse on the window's thread took half a minute here.
    QVERIFY2(longestGap < 500, qPrintable(QString::number(longestGap)));
    // AddressSanitizer holds freed memory back for a while (its quarantine).
#if defined(__SANITIZE_ADDRESS__)
    const qint64 allowed = 64 * PageFetcher::MaxBodyBytes;
#else
    const qint64 allowed = 16 * PageFetcher::MaxBodyBytes;
#endif
    QVERIFY2(peakGrowth < allowed, qPrintable(QString::number(peakGrowth)));
}

// IpTimeout is the timer's interval; a missing or unusable value gives 7000,
// written back as an integer.
void TestLookup::timeoutSetting_data()
{
    QTest::addColumn<QString>("stored"); // the IpTimeout line, or none
    QTest::addColumn<int>("interval");
    QTest::addColumn<QString>("storedAfter");

    QTest::newRow("missing") << QString() << 7000 << "7000";
    QTest::newRow("as text") << text("IpTimeout", "300") << 7000 << "7000";
    QTest::newRow("binary") << QStringLiteral("\"IpTimeout\"=hex:2c,01,00,00\n") << 7000 << "7000";
    QTest::newRow("dword of 8 bytes") << QStringLiteral("\"IpTimeout\"=hex(4):2c,01,00,00,00,00,00,00\n")
                                      << 7000 << "7000";
    // An interval of 0 never fires and a negative one counts as huge: either
    // would keep the lookup pending for ever.
    QTest::newRow("zero") << dword("IpTimeout", 0) << 7000 << "7000";
    QTest::newRow("negative") << dword("IpTimeout", -1) << 7000 << "7000";
    QTest::newRow("1 ms") << dword("IpTimeout", 1) << 1 << "1";
    QTest::newRow("9000") << dword("IpTimeout", 9000) << 9000 << "9000";
}

void TestLookup::timeoutSetting()
{
    QFETCH(QString, stored);
    QFETCH(int, interval);
    QFETCH(QString, storedAfter);

    Sandbox sandbox;
    sandbox.writeUserReg(clientLookingUp(m_server.url("/ip"), stored));
    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);
    BoxRecorder boxes;

    chooseServer(f);
    // Read and written back before the fetch has any chance to end.
    QCOMPARE(f.webTimer->interval(), interval);
    QCOMPARE(storedInteger("IpTimeout"), storedAfter);
    QTRY_VERIFY_WITH_TIMEOUT(!f.webTimer->isActive(), 10000);
    if (interval > 1) {
        QCOMPARE(f.edServerInetAddr->text(), QStringLiteral("84.12.3.4"));
        QVERIFY(boxes.boxes.isEmpty());
    }
    QCOMPARE(storedInteger("IpTimeout"), storedAfter);
}

// An empty or missing IpServerUrl: the built-in page is fetched and its URL
// written back. The fetch goes through the test's server as an HTTP proxy.
void TestLookup::defaultUrl_data()
{
    QTest::addColumn<QString>("stored");
    QTest::newRow("missing") << QString();
    QTest::newRow("empty") << text("IpServerUrl", "");
}

void TestLookup::defaultUrl()
{
    QFETCH(QString, stored);

    // A public service that exists and answers every path with the caller's
    // address (the README names it).
    const QString expected = QStringLiteral("http://checkip.amazonaws.com/whatismyip.php");
    QCOMPARE(QString::fromLatin1(DEFAULT_IP_SERVER_URL), expected);
    const QUrl builtIn(expected);

    const QNetworkProxy before = QNetworkProxy::applicationProxy();
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), m_server.port()));
    struct Restore
    {
        QNetworkProxy proxy;
        ~Restore() { QNetworkProxy::setApplicationProxy(proxy); }
    } restore{before};
    // Nothing is fetched unless the built-in URL goes through the proxy.
    const QList<QNetworkProxy> route = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(builtIn));
    QVERIFY(!route.isEmpty());
    QCOMPARE(route.first().type(), QNetworkProxy::HttpProxy);
    QCOMPARE(route.first().hostName(), QStringLiteral("127.0.0.1"));
    QCOMPARE(route.first().port(), m_server.port());

    m_server.setPage(QByteArray(DEFAULT_IP_SERVER_URL), IP_PAGE);
    m_server.clearTargets();
    Sandbox sandbox;
    sandbox.writeUserReg(settingsSection(multiplayerClient() + dword("IpTimeout", LongTimeout) + stored));
    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);
    BoxRecorder boxes;

    chooseServer(f);
    QCOMPARE(storedText("IpServerUrl"), expected);
    QTRY_VERIFY_WITH_TIMEOUT(!f.webTimer->isActive(), LongTimeout);
    QCOMPARE(m_server.targets(), QList<QByteArray>{expected.toLatin1()});
    QCOMPARE(f.edServerInetAddr->text(), QStringLiteral("84.12.3.4"));
    QVERIFY(boxes.boxes.isEmpty());
}

// IpServerUrl stored as an integer: the read error ends the Refresh before the
// fetch, with the timer armed and the hourglass on; the time-out ends it.
void TestLookup::urlOfWrongType()
{
    const int interval = 500;
    m_server.clearTargets();
    Sandbox sandbox;
    sandbox.writeUserReg(settingsSection(multiplayerClient() + dword("IpServerUrl", 5)
                                         + dword("IpTimeout", interval)));
    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);

    BoxRecorder boxes;
    QList<bool> armed;
    QList<Qt::CursorShape> cursors;
    boxes.onOpen = [&](QMessageBox *) {
        armed << f.webTimer->isActive();
        cursors << ScreenCursor();
    };

    chooseServer(f); // the error box opens and is answered inside the click
    QVERIFY(!boxes.boxes.isEmpty());
    QCOMPARE(boxes.boxes.first().text, QStringLiteral("Invalid data type for 'IpServerUrl'"));
    QCOMPARE(boxes.boxes.first().icon, QMessageBox::Critical);
    QCOMPARE(boxes.boxes.first().title, QStringLiteral("Keelstart"));
    QCOMPARE(armed.first(), true);
    QCOMPARE(cursors.first(), Qt::WaitCursor);
    QCOMPARE(f.webTimer->interval(), interval);

    QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), 2, 10000);
    QCOMPARE(boxes.boxes.at(1).text, QStringLiteral("Web-Server antwortet nicht!"));
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QCOMPARE(ScreenCursor(), Qt::ArrowCursor);
    QVERIFY(!f.webTimer->isActive());
    QVERIFY(m_server.targets().isEmpty());
    QCOMPARE(storedInteger("IpServerUrl"), QStringLiteral("5")); // left as it was
    QVERIFY(refreshAvailable(f));
}

// Outside Multiplayer with role Server, Refresh only fills the LAN box.
void TestLookup::otherSelections_data()
{
    QTest::addColumn<int>("gameType");
    QTest::addColumn<int>("role");
    QTest::newRow("Singleplayer, Client") << 0 << 0;
    QTest::newRow("Singleplayer, Server") << 0 << 1;
    QTest::newRow("Multiplayer, Client") << 1 << 0;
}

void TestLookup::otherSelections()
{
    QFETCH(int, gameType);
    QFETCH(int, role);

    m_server.clearTargets();
    Sandbox sandbox;
    sandbox.writeUserReg(settingsSection(dword("GameType", gameType) + dword("ClientServer", role)
                                         + text("IpServerUrl", m_server.url("/ip"))));
    Forms forms;
    TMainForm &f = *forms.main;
    QCOMPARE(f.rgGameType->itemIndex(), gameType);
    QCOMPARE(f.rgClientServer->itemIndex(), role);
    showWindow(f);
    BoxRecorder boxes;

    f.edServerLanAddr->setText(QStringLiteral("marker"));
    f.edServerInetAddr->setText(QStringLiteral("84.0.0.1"));
    SetScreenCursor(Qt::WhatsThisCursor); // whatever it is, Refresh leaves it
    f.acRefresh->execute(); // as the radio handlers run it
    QCOMPARE(f.edServerLanAddr->text(), TPowersock().GetLocalIP());
    QCOMPARE(f.edServerInetAddr->text(), QStringLiteral("84.0.0.1"));
    QVERIFY(!f.webTimer->isActive());
    QCOMPARE(ScreenCursor(), Qt::WhatsThisCursor);
    QTest::qWait(QuietMs);
    QVERIFY(m_server.targets().isEmpty());
    QVERIFY(boxes.boxes.isEmpty());
    QCOMPARE(storedInteger("IpTimeout"), QStringLiteral("-"));
}

// Multiplayer and Server restored at start-up: the lookup is pending before
// the window is first shown, and the request goes out once the loop runs.
void TestLookup::restoredServerLooksUpBeforeShow()
{
    m_server.clearTargets();
    Sandbox sandbox;
    sandbox.writeUserReg(settingsSection(dword("GameType", 1) + dword("ClientServer", 1)
                                         + text("IpServerUrl", m_server.url("/ip"))
                                         + dword("IpTimeout", LongTimeout)));
    Forms forms;
    TMainForm &f = *forms.main;
    QVERIFY(!f.isVisible());
    QVERIFY(f.webTimer->isActive());
    QCOMPARE(ScreenCursor(), Qt::WaitCursor);
    QCOMPARE(f.edServerLanAddr->text(), TPowersock().GetLocalIP());
    QVERIFY(m_server.targets().isEmpty());

    BoxRecorder boxes;
    showWindow(f);
    QTRY_VERIFY_WITH_TIMEOUT(!f.webTimer->isActive(), LongTimeout);
    QCOMPARE(m_server.targets(), QList<QByteArray>{"/ip"});
    QCOMPARE(f.edServerInetAddr->text(), QStringLiteral("84.12.3.4"));
    QVERIFY(boxes.boxes.isEmpty());
    QCOMPARE(ScreenCursor(), Qt::ArrowCursor);
}

// A second Refresh empties the Internet box at once and fills it anew; one
// asked for while a lookup is pending does nothing. The result is shown
// whatever game type is selected when it arrives.
void TestLookup::twoRefreshes()
{
    m_server.setPage("/changing", htmlPage("Your IP: 84.12.3.4"));
    m_server.clearTargets();
    Sandbox sandbox;
    sandbox.writeUserReg(clientLookingUp(m_server.url("/changing"), dword("IpTimeout", LongTimeout)));
    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);
    BoxRecorder boxes;

    chooseServer(f);
    QTRY_COMPARE_WITH_TIMEOUT(f.edServerInetAddr->text(), QStringLiteral("84.12.3.4"), LongTimeout);

    m_server.setPage("/changing", htmlPage("Your IP: 84.12.3.5"));
    pressRefresh(f);
    QVERIFY(f.edServerInetAddr->text().isEmpty());
    QVERIFY(f.webTimer->isActive());
    f.acRefresh->execute(); // pending: the enable rule stops it
    f.rgGameType->item(0)->click();
    QVERIFY(!f.gbServerAddr->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(f.edServerInetAddr->text(), QStringLiteral("84.12.3.5"), LongTimeout);
    QTest::qWait(QuietMs);
    QCOMPARE(m_server.targets(), (QList<QByteArray>{"/changing", "/changing"}));
    QVERIFY(boxes.boxes.isEmpty());
}

// IpServerUrl and IpTimeout are read afresh at every Refresh: a change made
// while the launcher runs counts at the next one.
void TestLookup::settingsReadAfresh()
{
    m_server.setPage("/other", htmlPage("Your IP: 84.99.0.1"));
    m_server.clearTargets();
    Sandbox sandbox;
    sandbox.writeUserReg(clientLookingUp(m_server.url("/ip"), dword("IpTimeout", 20000)));
    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);
    BoxRecorder boxes;

    chooseServer(f);
    QCOMPARE(f.webTimer->interval(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(f.edServerInetAddr->text(), QStringLiteral("84.12.3.4"), LongTimeout);

    {
        TRegistry other; // another writer, as a second launcher or regedit would be
        QVERIFY(other.openKey(QStringLiteral("Software\\Wendmoor\\Keelstart"), false));
        other.writeString(QStringLiteral("IpServerUrl"), m_server.url("/other"));
        other.writeInteger(QStringLiteral("IpTimeout"), 25000);
    }
    pressRefresh(f);
    QCOMPARE(f.webTimer->interval(), 25000);
    QTRY_COMPARE_WITH_TIMEOUT(f.edServerInetAddr->text(), QStringLiteral("84.99.0.1"), LongTimeout);
    QCOMPARE(m_server.targets(), (QList<QByteArray>{"/ip", "/other"}));
    QVERIFY(boxes.boxes.isEmpty());
}

QTEST_MAIN(TestLookup)
#include "tst_lookup.moc"
