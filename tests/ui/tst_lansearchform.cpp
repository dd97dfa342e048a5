// "Suchen..." and the dialog "Server im LAN" against real broadcasts: a bridge
// joins network namespaces made by this test, stand-in game servers of ours
// answer in some of them (at once, from another port, 1.5 s late, with junk,
// or not at all). This process's main thread moves into the client's
// namespace, so the window made here, and the real launcher started from
// here on an X server of the test's own, search that LAN and nothing else.
// Needs root; skipped otherwise.

#include "uitest.h"

#include "support/lannet.h"
#include "support/xdisplay.h"

#include "net/lansearch.h"
#include "platform/net/udp.h"
#include "ui/lansearchform.h"
#include "ui/radiogroup.h"
#include "ui/timer.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTreeWidget>

using namespace keelstart;
using keelstart::test::acceptNextBox;
using keelstart::test::Forms;
using keelstart::test::idle;
using keelstart::test::LanNet;
using keelstart::test::runLoop;
using keelstart::test::Sandbox;
using keelstart::test::verifyTestEnded;
using keelstart::test::SeenBox;
using keelstart::test::waitForEnd;
using keelstart::test::XDisplay;

namespace {

// Windows-1252 bytes: E4 "ä", 80 "€"; the name's units carry FC "ü", F6 "ö".
const QByteArray VERSION = QByteArrayLiteral("1.04-K\xE4se\x80");
const QString VERSION_SHOWN = QStringLiteral("1.04-K\u00E4se\u20AC");
const QByteArray SESSION = QByteArrayLiteral("Spiel f\xFCr J\xF6rg");
const QString SESSION_SHOWN = QStringLiteral("Spiel f\u00FCr J\u00F6rg");

QStringList answering(const char *mode, const QByteArray &version, const QByteArray &session)
{
    return {QString::fromLatin1(mode), QString::fromLatin1(version.toHex()), QString::fromLatin1(session.toHex())};
}

// The late server sorts first, so the top row changes under the player.
enum Host { Client = 2, Late = 9, Junk = 13, Silent = 14, OtherPort = 20, Answer = 100 };

// Multiplayer, role Client, one installation, the typed address `address`.
QString settings(const QString &address)
{
    return QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n"
                          "\"IpServerUrl\"=\"http://127.0.0.1:9/x\"\n"
                          "\"GameType\"=dword:00000001\n\"ClientServer\"=dword:00000000\n"
                          "\"ClientServerAddr\"=\"%1\"\n\"LastInstallation\"=\"Gold\"\n\n"
                          "[Software\\\\Wendmoor\\\\Keelstart\\\\Installations] 1700000000\n"
                          "\"Gold\"=\"/nowhere/gold\"\n")
        .arg(address);
}

qint64 nowNs()
{
    timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// What the list shows, one text per row: the four columns joined by "|".
QStringList rowsOf(const TLanSearchForm &d)
{
    QStringList rows;
    for (int i = 0; i < d.lvServers->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = d.lvServers->topLevelItem(i);
        QString ms = item->text(3);
        ms.replace(QRegularExpression(QStringLiteral("^\\d+ ms$")), QStringLiteral("<n> ms"));
        rows.append(QStringList{item->text(0), item->text(1), item->text(2), ms}.join(u'|'));
    }
    return rows;
}

void showWindow(TMainForm &f)
{
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    idle(f);
    QVERIFY(f.acSearchSrv->enabled());
    QVERIFY(f.btSearchSrv->isEnabled());
}

// Window coordinates of the buttons' centres.
// The window is 45 px taller than the classic layout, for the router status.
const QPoint CLOSE_BUTTON(210 + 37, 368 + 45 + 12);
const QPoint TEST_BUTTON(24 + 248 + 37, 248 + 26 + 12);
const QPoint SEARCH_BUTTON(24 + 248 + 37, 248 + 58 + 12);

} // namespace

class TestLanSearchForm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void listsAndChooses_data();
    void listsAndChooses();
    void closedDuringSearch_data();
    void closedDuringSearch();
    void noServerFound();
    void oneAtATimeWithTheTest();
    void realProgram_data();
    void realProgram();

private:
    void startAllPeers();

    std::unique_ptr<LanNet> m_net;
    LanNet::Peer *m_silent = nullptr;
    LanNet::Peer *m_answer = nullptr;
    LanNet::Peer *m_otherPort = nullptr;
    LanNet::Peer *m_late = nullptr;
    XDisplay m_x;
};

void TestLanSearchForm::initTestCase()
{
    if (!LanNet::isRoot())
        QSKIP("needs root: the test makes network namespaces (ip netns)");
    m_net = std::make_unique<LanNet>(QStringLiteral("lanui"));
    QString why;
    QVERIFY2(m_net->upAround(Client, {OtherPort, Junk, Silent, Late, Answer}, why), qPrintable(why));
}

void TestLanSearchForm::cleanupTestCase()
{
    m_net.reset();
}

void TestLanSearchForm::cleanup()
{
    verifyTestEnded();
    if (m_net)
        m_net->stopPeers();
    m_silent = m_answer = m_otherPort = m_late = nullptr;
}

void TestLanSearchForm::startAllPeers()
{
    QString why;
    m_silent = m_net->startPeer(QString::number(Silent), Silent, {QStringLiteral("silent")}, why);
    QVERIFY2(m_silent, qPrintable(why));
    m_answer = m_net->startPeer(QString::number(Answer), Answer, answering("answer", VERSION, SESSION), why);
    QVERIFY2(m_answer, qPrintable(why));
    m_otherPort = m_net->startPeer(QString::number(OtherPort), OtherPort, answering("otherport", "1.05", "LAN"), why);
    QVERIFY2(m_otherPort, qPrintable(why));
    m_late = m_net->startPeer(QString::number(Late), Late, answering("late", "1.05", "Sp\xE4t"), why);
    QVERIFY2(m_late, qPrintable(why));
    QVERIFY2(m_net->startPeer(QString::number(Junk), Junk, {QStringLiteral("junk")}, why), qPrintable(why));
}

void TestLanSearchForm::listsAndChooses_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("chosen");
    // The player picks a server before the late one is listed, or leaves
    // the top row chosen.
    QTest::newRow("picked, double click") << "double click" << "10.77.0.100";
    QTest::newRow("top row, Enter") << "Enter" << "10.77.0.9";
    QTest::newRow("top row, Übernehmen") << "Übernehmen" << "10.77.0.9";
}

// Every answering server listed once, sorted by address, decoded; the choice
// goes into the box as if typed, and Test Server then runs against it.
void TestLanSearchForm::listsAndChooses()
{
    QFETCH(QString, how);
    QFETCH(QString, chosen);
    startAllPeers();
    Sandbox sandbox;
    sandbox.writeUserReg(settings(QStringLiteral("1.2.3.4")));
    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);

    f.btSearchSrv->click();
    QVERIFY(f.lanSearchForm);
    TLanSearchForm &d = *f.lanSearchForm;
    QVERIFY(d.isVisible());
    QVERIFY(!d.isModal());
    QCOMPARE(d.windowTitle(), QStringLiteral("Server im LAN"));
    QVERIFY(f.lanSearch->running());
    // The quick ones within half a second, the first of them chosen already.
    QTRY_COMPARE_WITH_TIMEOUT(d.lvServers->topLevelItemCount(), 2, 500);
    QVERIFY(d.btApply->isEnabled());
    QCOMPARE(d.lvServers->currentItem()->text(0), QStringLiteral("10.77.0.20")); // the top row
    if (how == "double click")
        d.lvServers->setCurrentItem(d.lvServers->topLevelItem(1));
    QTRY_VERIFY_WITH_TIMEOUT(!f.lanSearch->running(), 4000);
    QCOMPARE(d.progBar->value(), d.progBar->maximum());
    QCOMPARE(rowsOf(d), (QStringList{QStringLiteral("10.77.0.9|1.05|Sp\u00E4t|<n> ms"),
                                     QStringLiteral("10.77.0.20|1.05|LAN|<n> ms"),
                                     QStringLiteral("10.77.0.100|") + VERSION_SHOWN + u'|' + SESSION_SHOWN
                                         + QStringLiteral("|<n> ms")}));
    QCOMPARE(d.lbStatus->text(), QStringLiteral("3 Server gefunden."));
    // The late server, listed above, took the top row's choice, and left a
    // pick of the player's alone.
    QTreeWidgetItem *item = d.lvServers->currentItem();
    QCOMPARE(item->text(0), chosen);
    QCOMPARE(f.edClientServerAddr->text(), QStringLiteral("1.2.3.4"));

    QSignalSpy chosenSpy(&d, &TLanSearchForm::Chosen);
    if (how == "double click") {
        const QRect r = d.lvServers->visualItemRect(item);
        QTest::mouseClick(d.lvServers->viewport(), Qt::LeftButton, {}, r.center());
        QTest::mouseDClick(d.lvServers->viewport(), Qt::LeftButton, {}, r.center());
    } else if (how == "Enter") {
        QTest::keyClick(d.lvServers, Qt::Key_Return);
    } else {
        d.btApply->click();
    }
    QCOMPARE(chosenSpy.count(), 1);
    QVERIFY(d.isHidden());
    QCOMPARE(f.edClientServerAddr->text(), chosen);
    // Stored only when the game is started, as a typed address is.
    QCOMPARE(keelstart::test::settings()->readString(QStringLiteral("ClientServerAddr")), QStringLiteral("1.2.3.4"));
    runLoop(50);
    QVERIFY(f.acTestSrv->enabled() && f.btTestSrv->isEnabled());
    QVERIFY(f.acStart->enabled());

    if (how != "Übernehmen")
        return; // the test against the choice once is enough
    // The late server: its answer comes 1.5 s after the test's first query.
    m_net->pollPeers();
    const qsizetype before = m_late->queries.size();
    auto ready = std::make_shared<SeenBox>();
    acceptNextBox(ready);
    f.btTestSrv->click();
    QTRY_VERIFY_WITH_TIMEOUT(!ready->text.isEmpty(), 10000);
    QCOMPARE(ready->text, QStringLiteral("Der 1503-Server ist bereit!\nVersion: 1.05\nName der Session: Sp\u00E4t"));
    QTRY_VERIFY_WITH_TIMEOUT((m_net->pollPeers(), m_late->queries.size() >= before + 1), 5000);
    QCOMPARE(m_late->queries.at(before).to, QStringLiteral("10.77.0.9"));
    QCOMPARE(m_late->queries.at(before).from, QStringLiteral("10.77.0.2:61503"));
}

void TestLanSearchForm::closedDuringSearch_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Escape") << "Escape";
    QTest::newRow("Abbrechen") << "Abbrechen";
    QTest::newRow("title bar") << "title bar";
}

// Closed while the search runs: the box keeps its text, the search ends at
// once (the port free before the loop runs again), nothing more is sent.
void TestLanSearchForm::closedDuringSearch()
{
    QFETCH(QString, how);
    startAllPeers();
    Sandbox sandbox;
    sandbox.writeUserReg(settings(QStringLiteral("1.2.3.4")));
    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);
    f.btSearchSrv->click();
    TLanSearchForm &d = *f.lanSearchForm;
    QTRY_COMPARE_WITH_TIMEOUT(d.lvServers->topLevelItemCount(), 2, 500);
    QTRY_COMPARE_WITH_TIMEOUT(f.lanSearch->step(), 1, 1000);

    if (how == "Escape")
        QTest::keyClick(d.lvServers, Qt::Key_Escape);
    else if (how == "Abbrechen")
        d.btCancel->click();
    else
        QVERIFY(d.close());
    const qint64 closedAtNs = nowNs();
    QVERIFY(d.isHidden());
    QVERIFY(!f.lanSearch->running());
    QVERIFY(m_net->portFree(QStringLiteral("c")));
    QCOMPARE(f.edClientServerAddr->text(), QStringLiteral("1.2.3.4"));
    runLoop(2500);
    m_net->pollPeers();
    QCOMPARE(m_silent->queries.size(), 4); // two rounds, to two addresses
    for (const LanNet::Query &q : std::as_const(m_silent->queries))
        QVERIFY(q.atNs < closedAtNs);
    QVERIFY(f.findChildren<TNMUDP *>().isEmpty());
    // A new search starts afresh.
    idle(f);
    QVERIFY(f.acSearchSrv->enabled());
    f.btSearchSrv->click();
    QVERIFY(d.isVisible());
    QCOMPARE(d.lvServers->topLevelItemCount(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(d.lvServers->topLevelItemCount(), 2, 500);
}

void TestLanSearchForm::noServerFound()
{
    QString why;
    QVERIFY2(m_net->startPeer(QString::number(Silent), Silent, {QStringLiteral("silent")}, why), qPrintable(why));
    QVERIFY2(m_net->startPeer(QString::number(Junk), Junk, {QStringLiteral("junk")}, why), qPrintable(why));
    Sandbox sandbox;
    sandbox.writeUserReg(settings(QString()));
    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);
    f.btSearchSrv->click();
    TLanSearchForm &d = *f.lanSearchForm;
    QCOMPARE(d.lbStatus->text(), QStringLiteral("Suche nach 1503-Servern im LAN..."));
    QTRY_VERIFY_WITH_TIMEOUT(!f.lanSearch->running(), 4000);
    QCOMPARE(d.lbStatus->text(), QStringLiteral("Keine 1503-Server im LAN gefunden."));
    QCOMPARE(d.lvServers->accessibleDescription(), d.lbStatus->text()); // what a screen reader announces
    QCOMPARE(d.lvServers->topLevelItemCount(), 0);
    QVERIFY(!d.btApply->isEnabled());
    QTest::keyClick(d.lvServers, Qt::Key_Return); // nothing to choose
    QVERIFY(d.isVisible());
    QVERIFY(f.edClientServerAddr->text().isEmpty());

    // Ended: the dialog only closes, or searches anew.
    QCOMPARE(d.btCancel->text(), QStringLiteral("Schließen"));
    QVERIFY(d.btAgain->isEnabled());
    QCOMPARE(d.btAgain->text(), QStringLiteral("Erneut suchen"));
    QVERIFY(d.lbHint->isHidden());
    QVERIFY2(m_net->startPeer(QString::number(Answer), Answer, answering("answer", VERSION, SESSION), why),
             qPrintable(why));
    d.btAgain->click();
    QVERIFY(f.lanSearch->running());
    QVERIFY(d.isVisible());
    QCOMPARE(d.lbStatus->text(), QStringLiteral("Suche nach 1503-Servern im LAN..."));
    QCOMPARE(d.btCancel->text(), QStringLiteral("Abbrechen"));
    QVERIFY(!d.btAgain->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!f.lanSearch->running(), 4000);
    QCOMPARE(d.lbStatus->text(), QStringLiteral("1 Server gefunden."));
    QCOMPARE(d.lvServers->accessibleDescription(), QStringLiteral("1 Server gefunden."));
    // The one found is the list's current, selected row.
    QVERIFY(d.lvServers->currentItem() && d.lvServers->currentItem()->isSelected());
    QCOMPARE(d.lvServers->currentItem()->text(0), QStringLiteral("10.77.0.100"));
    QCOMPARE(d.btCancel->text(), QStringLiteral("Schließen"));
    // Schließen closes without a choice.
    d.btCancel->click();
    QVERIFY(d.isHidden());
    QVERIFY(f.edClientServerAddr->text().isEmpty());
}

// A search never runs beside a test: each keeps the other (and Start)
// unavailable; the search is offered only while the client group shows.
void TestLanSearchForm::oneAtATimeWithTheTest()
{
    QString why;
    QVERIFY2(m_net->startPeer(QString::number(Answer), Answer, answering("answer", VERSION, SESSION), why),
             qPrintable(why));
    Sandbox sandbox;
    sandbox.writeUserReg(settings(QStringLiteral("10.77.0.100")));
    Forms forms;
    TMainForm &f = *forms.main;
    showWindow(f);
    QVERIFY(f.acTestSrv->enabled() && f.acStart->enabled());

    f.btSearchSrv->click();
    idle(f);
    QVERIFY(!f.acSearchSrv->enabled() && !f.btSearchSrv->isEnabled());
    QVERIFY(!f.acTestSrv->enabled() && !f.btTestSrv->isEnabled());
    QVERIFY(!f.acStart->enabled() && !f.btLaunch->isEnabled());
    f.acTestSrv->execute(); // checks its rule first
    QVERIFY(!f.udpTimer->isActive() && !f.myUdp);
    QTRY_VERIFY_WITH_TIMEOUT(!f.lanSearch->running(), 4000);
    runLoop(50);
    QVERIFY(f.acSearchSrv->enabled() && f.acTestSrv->enabled() && f.acStart->enabled());
    f.lanSearchForm->close();

    // A test runs: no search until it has ended (here with the server's answer).
    auto ready = std::make_shared<SeenBox>();
    acceptNextBox(ready);
    f.btTestSrv->click();
    QVERIFY(f.udpTimer->isActive());
    f.acSearchSrv->update();
    QVERIFY(!f.acSearchSrv->enabled());
    f.acSearchSrv->execute();
    QVERIFY(!f.lanSearch->running());
    QVERIFY(f.lanSearchForm->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(!ready->text.isEmpty(), 5000);
    runLoop(50);
    QVERIFY(f.acSearchSrv->enabled());

    // Role Server hides the client group: no search then.
    f.rgClientServer->setItemIndex(1);
    f.acSearchSrv->update();
    QVERIFY(!f.acSearchSrv->enabled());
    f.rgClientServer->setItemIndex(0);
    f.acSearchSrv->update();
    QVERIFY(f.acSearchSrv->enabled());
}

void TestLanSearchForm::realProgram_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("choose with Enter, then Test Server") << "choose";
    QTest::newRow("Schließen during the search") << "Schließen";
    QTest::newRow("window manager close during the search") << "window manager";
    QTest::newRow("dialog closed by Escape during the search") << "Escape";
}

// The real launcher in the client's namespace on an X server of the test's
// own, driven as a player does.
void TestLanSearchForm::realProgram()
{
    QFETCH(QString, how);
    QString why;
    QVERIFY2(m_x.start(why), qPrintable(why));
    startAllPeers();
    Sandbox sandbox;
    sandbox.writeUserReg(settings(QString()));

    // This thread is in the client's namespace, and so is the child.
    QProcess launcher;
    keelstart::test::endsWithTest(launcher);
    launcher.setProcessEnvironment(m_x.environment(sandbox.path()));
    launcher.setProcessChannelMode(QProcess::ForwardedChannels);
    launcher.start(QStringLiteral(KEELSTART_EXE));
    QVERIFY(launcher.waitForStarted());
    auto kill = qScopeGuard([&] {
        if (launcher.state() != QProcess::NotRunning) {
            launcher.kill();
            launcher.waitForFinished(5000);
        }
    });
    const quint32 window = m_x.waitForWindow(launcher.processId(), QStringLiteral("^Wendmoor's Keelstart"));
    QVERIFY(window != 0);
    QVERIFY(m_x.click(window, SEARCH_BUTTON.x(), SEARCH_BUTTON.y()));
    const quint32 dialog = m_x.waitForWindow(launcher.processId(), QStringLiteral("^Server im LAN$"));
    QVERIFY(dialog != 0);
    QTRY_VERIFY_WITH_TIMEOUT(!m_net->portFree(QStringLiteral("c")), 5000);

    if (how == "choose") {
        QTest::qWait(3500); // the whole search
        m_net->pollPeers();
        QCOMPARE(m_silent->queries.size(), 6);
        QVERIFY(m_net->portFree(QStringLiteral("c")));
        // The top row (10.77.0.9, the late server) is chosen; Enter takes it.
        QVERIFY(m_x.key(dialog, QStringLiteral("Return")));
        QTRY_VERIFY_WITH_TIMEOUT(m_x.waitForWindow(launcher.processId(), QStringLiteral("^Server im LAN$"), 0) == 0,
                                 5000);
        QVERIFY(m_x.click(window, TEST_BUTTON.x(), TEST_BUTTON.y()));
        const quint32 box = m_x.waitForWindow(launcher.processId(), QStringLiteral("^Keelstart$"));
        QVERIFY(box != 0); // the ready message
        // The search's six, then the test's (two, as its answer takes 1.5 s).
        QTRY_VERIFY_WITH_TIMEOUT((m_net->pollPeers(), m_late->queries.size() >= 7), 5000);
        QCOMPARE(m_late->queries.at(6).to, QStringLiteral("10.77.0.9"));
        QVERIFY(m_x.key(box, QStringLiteral("Return")));
        QTRY_VERIFY_WITH_TIMEOUT(m_x.waitForWindow(launcher.processId(), QStringLiteral("^Keelstart$"), 0) == 0, 5000);
        QVERIFY(m_x.requestClose(window));
        QVERIFY(waitForEnd(launcher, 2000));
        QCOMPARE(launcher.exitCode(), 0);
        return;
    }

    QTest::qWait(700); // two rounds sent
    const qint64 closedAtNs = nowNs();
    if (how == "Schließen") {
        QVERIFY(m_x.click(window, CLOSE_BUTTON.x(), CLOSE_BUTTON.y()));
    } else if (how == "window manager") {
        QVERIFY(m_x.requestClose(window));
    } else {
        QVERIFY(m_x.key(dialog, QStringLiteral("Escape")));
        QTRY_VERIFY_WITH_TIMEOUT(m_net->portFree(QStringLiteral("c")), 1000);
        QVERIFY(launcher.state() == QProcess::Running);
    }
    if (how != "Escape") {
        QVERIFY2(waitForEnd(launcher, 1000), "the launcher is still running a second after the close");
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 0);
    }
    QVERIFY(m_net->portFree(QStringLiteral("c")));
    QTest::qWait(2500);
    m_net->pollPeers();
    // At most a round that was due as the close came; none afterwards.
    QVERIFY(m_silent->queries.size() >= 2 && m_silent->queries.size() <= 6);
    int after = 0;
    for (const LanNet::Query &q : std::as_const(m_silent->queries))
        after += q.atNs > closedAtNs;
    QVERIFY2(after <= 2, qPrintable(QString::number(after)));
    const qsizetype seen = m_silent->queries.size();
    QTest::qWait(1000);
    m_net->pollPeers();
    QCOMPARE(m_silent->queries.size(), seen);
    if (how == "Escape") {
        QVERIFY(m_x.requestClose(window));
        QVERIFY(waitForEnd(launcher, 1000));
    }
}

QTEST_MAIN(TestLanSearchForm)
#include "tst_lansearchform.moc"
