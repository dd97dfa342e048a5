// The main window: layout, start-up restore of game type, role and server
// address, the two radio handlers, closing, help, Enter and Escape, and the
// idle-time updates of the actions.

#include "uitest.h"

#include "base/error.h"
#include "platform/net/localaddress.h"
#include "ui/actionlist.h"
#include "ui/dialogs.h"
#include "ui/radiogroup.h"
#include "ui/timer.h"
#include "ui/webbrowser.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QAccessible>
#include <QRadioButton>

using namespace keelstart;
using namespace keelstart::test;

namespace {

// Never let a lookup leave this machine: a closed port on loopback.
const QString LOCAL_URL = QStringLiteral("\"IpServerUrl\"=\"http://127.0.0.1:9/whatismyip.php\"\n");

// Builds the registry text that writeUserReg() puts in place before the forms start: the settings
// key, then its Installations subkey with the single entry Gold. Each value passed in must be a
// whole line ending in a newline; an empty string adds none. Four backslashes in the source give
// two in the text, so the first header reads [Software\\Wendmoor\\Keelstart]. LOCAL_URL goes in
// ahead of the caller's values, so a test that uses this section and starts a lookup stays on
// loopback.
QString settingsSection(const QString &values)
{
    return QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n") + LOCAL_URL + values
           + QStringLiteral("\n[Software\\\\Wendmoor\\\\Keelstart\\\\Installations] 1700000000\n"
                            "\"Gold\"=\"/nowhere/gold\"\n");
}

// Tells whether a widget has been hidden itself, not whether it can be seen. isVisible() would be
// false for everything inside a window that has not been shown yet, and several tests ask about
// the address groups without ever calling show().
bool shown(QWidget *w)
{
    return !w->isHidden();
}

} // namespace

class TestMainForm : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { verifyTestEnded(); }
    void layout();
    void freshStart();
    void restore_data();
    void restore();
    void gameTypeAndRole();
    void clickOnSelectedItemWritesNothing();
    void radioItemsForAssistiveTools();
    void arrowKeys_data();
    void arrowKeys();
    void failedWriteLeavesStates();
    void startupWriteFailureEndsStartup();
    void enterAndEscape();
    void closeLeavesSettingsKeyClosed();
    void help();
    void idleUpdatesPauseUnderModalBox();
    void tabOrder();
    void disabledButtonKeepsTheFocus_data();
    void disabledButtonKeepsTheFocus();
};

// Compares the forms as built, without showing them, so no window manager can move or resize
// anything first. The window comes to 391 by 452 px, the height being 407 plus the 45 for the port
// status.
void TestMainForm::layout()
{
    Sandbox sandbox;
    Forms forms;
    TMainForm &f = *forms.main;
    QCOMPARE(f.windowTitle(), QStringLiteral("Wendmoor's Keelstart - Version 1.1"));
    // The port status under the Internet address takes 45 px more.
    QCOMPARE(f.size(), QSize(391, 407 + 45));
    QCOMPARE(f.minimumSize(), f.maximumSize()); // no resizing
    QVERIFY(!(f.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(!(f.windowFlags() & Qt::WindowContextHelpButtonHint));
    QVERIFY(f.windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(f.pos(), QPoint(325, 204));
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Keelstart"));
    QCOMPARE(f.windowIcon().availableSizes().value(0), QSize(50, 45));
    QVERIFY(!f.windowIcon().pixmap(QSize(50, 45)).toImage().hasAlphaChannel()); // 24-bit colour

    // Geometry is relative to the control's parent, so a button inside a group box is measured
    // from that box. The caption is compared for group boxes and buttons; for any other kind of
    // widget the loop leaves it empty, and the row must say "".
    struct Expected { QWidget *w; QRect geometry; QString caption; };
    // The two address groups have the same rectangle on purpose: they lie on top of each other and
    // the role decides which one is hidden. The extra 45 px enter their height and push the bottom
    // buttons down by as much: 368 + 45 = 413, which with a height of 25 ends at 438 in a window
    // of 452.
    const Expected controls[] = {
        {f.gbServerAddr, {24, 248, 345, 105 + 45}, "Server-Adressen"},
        {f.edServerLanAddr, {120, 28, 121, 21}, ""},
        {f.edServerInetAddr, {120, 58, 121, 21}, ""},
        {f.btAddrRefresh, {255, 56, 74, 25}, "Aktualisieren"},
        {f.lbPortStatus, {16, 84, 313, 39}, ""},
        {f.cbMapPort, {16, 125, 313, 17}, "Port 61503 im Router freigeben"},
        {f.gbClientAddr, {24, 248, 345, 105 + 45}, "Server-Adresse"},
        {f.edClientServerAddr, {112, 28, 121, 21}, ""},
        {f.btTestSrv, {248, 26, 75, 25}, "Test Server"},
        {f.btSearchSrv, {248, 58, 75, 25}, "Suchen..."},
        {f.browser, {32, 152, 0, 0}, ""},
        {f.gbInstallation, {24, 16, 345, 113}, "Installation"},
        {f.cbInstallation, {16, 32, 217, 21}, ""},
        {f.btInstEdit, {256, 30, 75, 25}, "Hinzufügen..."},
        {f.edPath, {16, 72, 217, 21}, ""},
        {f.btDelete, {256, 70, 75, 25}, "Löschen"},
        {f.rgGameType, {24, 144, 169, 89}, "Spieltyp"},
        {f.rgClientServer, {200, 144, 169, 89}, "Client / Server"},
        {f.btLaunch, {106, 368 + 45, 75, 25}, "Start"},
        {f.btCancel, {210, 368 + 45, 75, 25}, "Schließen"},
    };
    for (const Expected &c : controls) {
        QCOMPARE(c.w->geometry(), c.geometry);
        QString caption;
        // The radio groups take this branch or the next as well, since their rows expect a title.
        // Check boxes are covered by QAbstractButton together with the push buttons.
        if (auto *g = qobject_cast<QGroupBox *>(c.w))
            caption = g->title();
        else if (auto *b = qobject_cast<QAbstractButton *>(c.w))
            caption = b->text();
        QCOMPARE(caption, c.caption);
    }
    // Every caption fits whole in its control.
    for (QPushButton *b : {f.btAddrRefresh, f.btTestSrv, f.btSearchSrv, f.btInstEdit, f.btDelete, f.btLaunch, f.btCancel})
        QVERIFY2(b->fontMetrics().horizontalAdvance(b->text()) + 8 <= b->width(), qPrintable(b->text()));
    // The two server labels share a parent with edServerLanAddr, which starts at x = 120, so their
    // right edge must stay below 116. The client label is let through by the second half of the
    // condition, because its own edit starts at 112 and is checked on its own afterwards.
    for (QLabel *l : {f.lbServerLanAddr, f.lbServerInetAddr, f.lbClientServerAddr})
        QVERIFY2(l->geometry().right() < f.edServerLanAddr->x() - 4 || l == f.lbClientServerAddr, qPrintable(l->text()));
    QVERIFY(f.lbClientServerAddr->geometry().right() < f.edClientServerAddr->x());

    QCOMPARE(f.rgGameType->item(0)->text(), QStringLiteral("Singleplayer"));
    QCOMPARE(f.rgGameType->item(1)->text(), QStringLiteral("Multiplayer"));
    QCOMPARE(f.rgClientServer->item(0)->text(), QStringLiteral("Client"));
    QCOMPARE(f.rgClientServer->item(1)->text(), QStringLiteral("Server"));
    QVERIFY(f.btLaunch->isDefault());
    QVERIFY(f.edPath->isReadOnly() && f.edServerLanAddr->isReadOnly() && f.edServerInetAddr->isReadOnly());
    QVERIFY(!f.edClientServerAddr->isReadOnly());
    // The labels are not disabled one by one: a child reports itself disabled while its group box
    // is, and a fresh start in Singleplayer leaves both address groups disabled.
    QVERIFY(!f.lbServerLanAddr->isEnabled() && !f.lbClientServerAddr->isEnabled());
    // No lookup and no server test may be under way after a fresh start: both timers are idle and
    // there is no UDP object yet.
    QVERIFY(!f.webTimer->isActive() && !f.udpTimer->isActive());
    QCOMPARE(f.udpTimer->interval(), 1000);
    QVERIFY(f.myUdp == nullptr);

    TsrvTestForm &d = *forms.test;
    QCOMPARE(d.windowTitle(), QStringLiteral("Anno 1503 Server Test"));
    QCOMPARE(d.size(), QSize(265, 90));
    QCOMPARE(d.pos(), QPoint(359, 198));
    QVERIFY(d.isHidden());
    // The mask holds two flags and the result must be zero, so neither the close button nor the
    // system menu may be present.
    QVERIFY(!(d.windowFlags() & (Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint)));
    QCOMPARE(d.Label1->text(), QStringLiteral("Die Verbindung zum Server wird getestet..."));
    QCOMPARE(d.progBar->minimum(), 0);
    QCOMPARE(d.progBar->maximum(), 7);
    QCOMPARE(d.progBar->geometry(), QRect(24, 40, 209, 16));
}

void TestMainForm::freshStart()
{
    Sandbox sandbox;
    Forms forms;
    TMainForm &f = *forms.main;
    QCOMPARE(f.rgGameType->itemIndex(), 0);
    QCOMPARE(f.rgClientServer->itemIndex(), 0);
    QVERIFY(!f.rgClientServer->isEnabled());
    QVERIFY(shown(f.gbClientAddr) && !f.gbClientAddr->isEnabled());
    QVERIFY(!f.gbServerAddr->isEnabled());
    QVERIFY(f.edClientServerAddr->text().isEmpty());
    // Only LastInstallation was written to the settings key; the subkey exists.
    QStringList names;
    settings()->getValueNames(names);
    QCOMPARE(names, QStringList{"LastInstallation"});
    QVERIFY(settings("\\Installations")->hasCurrentKey());
    QVERIFY(f.registry->hasCurrentKey());

    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QVERIFY(f.rgGameType->item(0)->hasFocus());
}

// Each row gives the stored values and the state expected once start-up is over. In the two stored
// columns "-" means that no integer is there, which covers a value of another type as well as a
// missing one. The address column is what the client box shows, not what the settings hold.
void TestMainForm::restore_data()
{
    QTest::addColumn<QString>("values");
    QTest::addColumn<int>("gameType");
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("multiplayerEnabled");
    QTest::addColumn<QString>("groups"); // which address groups are not hidden
    QTest::addColumn<QString>("storedGameType");
    QTest::addColumn<QString>("storedRole");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("refreshRan");
    QTest::addColumn<bool>("lookupPending");

    const QString addr = QStringLiteral("\"ClientServerAddr\"=\"10.0.0.7\"\n");
    QTest::newRow("nothing stored") << QString() << 0 << 0 << false << QString("client") << "-" << "-" << "" << false << false;
    // A GameType of the wrong type ends the restore before the role is used: the stored role stays
    // 1, yet the screen shows role 0 and no address.
    QTest::newRow("GameType as text") << "\"GameType\"=\"1\"\n\"ClientServer\"=dword:00000001\n" + addr
                                      << 0 << 0 << false << QString("client") << "-" << "1" << "" << false << false;
    QTest::newRow("0, role missing") << "\"GameType\"=dword:00000000\n" + addr
                                     << 0 << 0 << false << QString("client") << "0" << "-" << "" << false << false;
    QTest::newRow("0, 0") << "\"GameType\"=dword:00000000\n\"ClientServer\"=dword:00000000\n" + addr
                          << 0 << 0 << false << QString("client") << "0" << "0" << "10.0.0.7" << false << false;
    // Role Server in Singleplayer fills the LAN box but starts no lookup, hence true for
    // refreshRan and false for lookupPending. The server group is shown, yet stays disabled.
    QTest::newRow("0, 1") << "\"GameType\"=dword:00000000\n\"ClientServer\"=dword:00000001\n" + addr
                          << 0 << 1 << false << QString("server") << "0" << "1" << "10.0.0.7" << true << false;
    // With Multiplayer stored and no role to go with it, start-up falls back to Singleplayer and
    // writes that back: GameType goes from 1 to 0, while ClientServer is still not created.
    QTest::newRow("1, role missing") << "\"GameType\"=dword:00000001\n" + addr
                                     << 0 << 0 << false << QString("client") << "0" << "-" << "" << false << false;
    QTest::newRow("1, 0") << "\"GameType\"=dword:00000001\n\"ClientServer\"=dword:00000000\n" + addr
                          << 1 << 0 << true << QString("client") << "1" << "0" << "10.0.0.7" << false << false;
    QTest::newRow("1, 1") << "\"GameType\"=dword:00000001\n\"ClientServer\"=dword:00000001\n" + addr
                          << 1 << 1 << true << QString("server") << "1" << "1" << "10.0.0.7" << true << true;
    // The failure comes last here. Game type and role have already been applied, so Refresh has
    // run and its lookup is pending; then the unusable address resets both to 0, on screen and in
    // the settings. The lookup is not called off by that reset.
    QTest::newRow("1, 1, address an integer")
        << "\"GameType\"=dword:00000001\n\"ClientServer\"=dword:00000001\n\"ClientServerAddr\"=dword:00000005\n"
        << 0 << 0 << false << QString("client") << "0" << "0" << "" << true << true;
    // A positive value beyond the last item selects Multiplayer and is stored again as 1, so the
    // odd 7 does not survive the start.
    QTest::newRow("7 acts as 1") << "\"GameType\"=dword:00000007\n\"ClientServer\"=dword:00000000\n" + addr
                                 << 1 << 0 << true << QString("client") << "1" << "0" << "10.0.0.7" << false << false;
    // The dword fffffffd read as a signed 32-bit integer is -3. It selects no item, giving index
    // -1, and is left in the settings as it was; role and address are still restored.
    QTest::newRow("-3 selects nothing") << "\"GameType\"=dword:fffffffd\n\"ClientServer\"=dword:00000000\n" + addr
                                        << -1 << 0 << false << QString("client") << "-3" << "0" << "10.0.0.7" << false << false;
}

void TestMainForm::restore()
{
    QFETCH(QString, values);
    QFETCH(int, gameType);
    QFETCH(int, role);
    QFETCH(bool, multiplayerEnabled);
    QFETCH(QString, groups);
    QFETCH(QString, storedGameType);
    QFETCH(QString, storedRole);
    QFETCH(QString, address);
    QFETCH(bool, refreshRan);
    QFETCH(bool, lookupPending);

    Sandbox sandbox;
    sandbox.writeUserReg(settingsSection(values));
    Forms forms;
    TMainForm &f = *forms.main;

    QCOMPARE(f.rgGameType->itemIndex(), gameType);
    QCOMPARE(f.rgClientServer->itemIndex(), role);
    QCOMPARE(f.rgClientServer->isEnabled(), multiplayerEnabled);
    QCOMPARE(f.gbClientAddr->isEnabled(), multiplayerEnabled);
    QCOMPARE(f.gbServerAddr->isEnabled(), multiplayerEnabled);
    QCOMPARE(f.edClientServerAddr->isEnabled(), multiplayerEnabled);
    // Until the role handler first runs, the server group, which the client
    // group covers, is hidden.
    QCOMPARE(shown(f.gbClientAddr), groups != "server");
    QCOMPARE(shown(f.gbServerAddr), groups != "client");
    QCOMPARE(storedInteger("GameType"), storedGameType);
    QCOMPARE(storedInteger("ClientServer"), storedRole);
    QCOMPARE(f.edClientServerAddr->text(), address);
    QCOMPARE(f.edServerLanAddr->text().isEmpty(), !refreshRan || TPowersock().GetLocalIP().isEmpty());
    QCOMPARE(f.webTimer->isActive(), lookupPending);
    QCOMPARE(storedInteger("IpTimeout"), lookupPending ? QString("7000") : QString("-"));
    QCOMPARE(ScreenCursor(), lookupPending ? Qt::WaitCursor : Qt::ArrowCursor);
    SetScreenCursor(Qt::ArrowCursor);

    // Shown: the focus lies on the chosen game type itself (the first item
    // when none is chosen), not on its group, which a screen reader would
    // announce without the choice. (Not while the lookup runs: its
    // time-out would end in a message box.)
    if (lookupPending)
        return;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QTRY_VERIFY(f.rgGameType->item(std::max(gameType, 0))->hasFocus());
    QVERIFY(!f.rgGameType->hasFocus());
    QVERIFY(!f.rgGameType->item(1 - std::max(gameType, 0))->hasFocus());
}

// One long session in which each step starts from the state the last one left, so the steps cannot
// be reordered. It follows when a change of game type or role runs Refresh: that depends on the
// role, on which address boxes are empty and on whether a lookup is already pending.
void TestMainForm::gameTypeAndRole()
{
    Sandbox sandbox;
    sandbox.writeUserReg(settingsSection(QString()));
    Forms forms;
    TMainForm &f = *forms.main;

    // Singleplayer to Multiplayer with role Client: the role group and both
    // address groups become usable; no Refresh.
    f.rgGameType->item(1)->click();
    QCOMPARE(f.rgGameType->itemIndex(), 1);
    QCOMPARE(storedInteger("GameType"), QString("1"));
    QVERIFY(f.rgClientServer->isEnabled() && f.gbClientAddr->isEnabled() && f.gbServerAddr->isEnabled());
    QVERIFY(f.edClientServerAddr->isEnabled() && f.btTestSrv->isEnabled());
    QVERIFY(f.edServerLanAddr->text().isEmpty());
    QVERIFY(!f.webTimer->isActive());

    // Client to Server with both boxes empty: Refresh runs once.
    f.rgClientServer->item(1)->click();
    QCOMPARE(storedInteger("ClientServer"), QString("1"));
    QVERIFY(shown(f.gbServerAddr) && !shown(f.gbClientAddr));
    // Compared with a fresh GetLocalIP() and not with a fixed text, so it also holds where the
    // machine has no address and both are empty.
    QCOMPARE(f.edServerLanAddr->text(), TPowersock().GetLocalIP());
    QVERIFY(f.webTimer->isActive());

    // Back to Singleplayer while the lookup is pending: the server group stays
    // shown, disabled, with its addresses.
    f.edServerInetAddr->setText("84.12.3.4"); // as if the page had answered
    f.rgGameType->item(0)->click();
    QVERIFY(shown(f.gbServerAddr) && !f.gbServerAddr->isEnabled() && !f.rgClientServer->isEnabled());
    QCOMPARE(f.edServerInetAddr->text(), QString("84.12.3.4"));

    // Multiplayer again with the Internet box filled: no Refresh.
    f.rgGameType->item(1)->click();
    QCOMPARE(f.edServerInetAddr->text(), QString("84.12.3.4"));

    // Multiplayer again with the Internet box empty while the lookup is still
    // pending: the groups are enabled and Refresh does nothing.
    f.rgGameType->item(0)->click();
    f.edServerInetAddr->clear();
    // Refresh writes the local address into this box, so a text that no address could equal shows
    // by surviving that Refresh did not touch it.
    f.edServerLanAddr->setText("marker");
    f.rgGameType->item(1)->click();
    QVERIFY(f.gbServerAddr->isEnabled());
    QCOMPARE(f.edServerLanAddr->text(), QString("marker"));

    // Server to Client and back with the LAN box filled: nothing runs.
    f.webTimer->stop();
    f.rgClientServer->item(0)->click();
    QVERIFY(shown(f.gbClientAddr) && !shown(f.gbServerAddr));
    f.rgClientServer->item(1)->click();
    QCOMPARE(f.edServerLanAddr->text(), QString("marker"));
    QVERIFY(!f.webTimer->isActive());
    SetScreenCursor(Qt::ArrowCursor);
}

// Both groups stand at item 0 after this start. One is clicked and the other set by code to the
// index it already has, and neither may write. The snapshot is taken after Forms is built, so what
// start-up itself stores does not count.
void TestMainForm::clickOnSelectedItemWritesNothing()
{
    Sandbox sandbox;
    sandbox.writeUserReg(settingsSection(QString()));
    Forms forms;
    const QByteArray before = sandbox.userRegText();
    forms.main->rgGameType->item(0)->click();
    forms.main->rgClientServer->setItemIndex(0);
    QCOMPARE(forms.main->rgGameType->itemIndex(), 0);
    QVERIFY(forms.main->rgGameType->item(0)->isChecked());
    QCOMPARE(sandbox.userRegText(), before);
}

// What assistive tools (AT-SPI's bridge reads QAccessible) learn of each
// item: a radio button, checkable, checked exactly when it is the group's
// index, none with index -1.
namespace {
// Puts a group's items into one line that can be compared at a glance, for example
// "Client:radio,checkable,checked Server:radio,checkable". Any other role appears as its number,
// so a failure shows what the item claimed to be. The interfaces belong to Qt and are not deleted
// here.
QString radioStates(TRadioGroup *group)
{
    QStringList out;
    for (int i = 0; i < group->count(); ++i) {
        QAccessibleInterface *item = QAccessible::queryAccessibleInterface(group->item(i));
        if (!item)
            return QStringLiteral("no accessible interface");
        const QAccessible::State state = item->state();
        // One arg() call with four texts fills all the places at once, so a percent sign in an
        // item's name cannot be taken for a later place.
        out << QStringLiteral("%1:%2%3%4")
                   .arg(item->text(QAccessible::Name),
                        item->role() == QAccessible::RadioButton ? QStringLiteral("radio")
                                                                 : QStringLiteral("role %1").arg(item->role()),
                        state.checkable ? QStringLiteral(",checkable") : QString(),
                        state.checked ? QStringLiteral(",checked") : QString());
    }
    return out.join(u' ');
}
} // namespace

void TestMainForm::radioItemsForAssistiveTools()
{
    Sandbox sandbox;
    // Multiplayer is stored because the role group is disabled in Singleplayer, and a click on a
    // disabled item would do nothing.
    sandbox.writeUserReg(settingsSection("\"GameType\"=dword:00000001\n\"ClientServer\"=dword:00000000\n"));
    Forms forms;
    TMainForm &f = *forms.main;
    f.edServerLanAddr->setText("10.0.0.5"); // no Refresh when the role becomes Server
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QCOMPARE(radioStates(f.rgGameType), "Singleplayer:radio,checkable Multiplayer:radio,checkable,checked");
    QCOMPARE(radioStates(f.rgClientServer), "Client:radio,checkable,checked Server:radio,checkable");

    // A user's click moves the check; a click on the checked item keeps it.
    f.rgClientServer->item(1)->click();
    QCOMPARE(radioStates(f.rgClientServer), "Client:radio,checkable Server:radio,checkable,checked");
    f.rgClientServer->item(1)->click();
    QCOMPARE(radioStates(f.rgClientServer), "Client:radio,checkable Server:radio,checkable,checked");
    QCOMPARE(storedInteger("ClientServer"), "1");
    QVERIFY(!f.webTimer->isActive());

    // Index -1: no item checked, and nothing ran.
    const QByteArray before = sandbox.userRegText();
    // The whole registry text is compared around this call, so GameType must keep its 1 while the
    // screen shows no selection. The click that follows then has to change it to 0.
    f.rgGameType->setItemIndex(-1);
    QCOMPARE(f.rgGameType->itemIndex(), -1);
    QCOMPARE(radioStates(f.rgGameType), "Singleplayer:radio,checkable Multiplayer:radio,checkable");
    QCOMPARE(sandbox.userRegText(), before);
    // From none, a click selects and runs the handler.
    f.rgGameType->item(0)->click();
    QCOMPARE(f.rgGameType->itemIndex(), 0);
    QCOMPARE(radioStates(f.rgGameType), "Singleplayer:radio,checkable,checked Multiplayer:radio,checkable");
    QCOMPARE(storedInteger("GameType"), "0");
    QVERIFY(!f.rgClientServer->isEnabled());
}

// Arrow keys on the focused item select the neighbour, wrapping round at
// either end, and run the click handler as a click does.
void TestMainForm::arrowKeys_data()
{
    QTest::addColumn<int>("group"); // 0 rgGameType, 1 rgClientServer
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("to");

    QTest::newRow("game type: down") << 0 << 0 << int(Qt::Key_Down) << 1;
    QTest::newRow("game type: right") << 0 << 0 << int(Qt::Key_Right) << 1;
    QTest::newRow("game type: down from the last wraps") << 0 << 1 << int(Qt::Key_Down) << 0;
    QTest::newRow("game type: up from the first wraps") << 0 << 0 << int(Qt::Key_Up) << 1;
    QTest::newRow("game type: left") << 0 << 1 << int(Qt::Key_Left) << 0;
    QTest::newRow("role: down") << 1 << 0 << int(Qt::Key_Down) << 1;
    QTest::newRow("role: right from the last wraps") << 1 << 1 << int(Qt::Key_Right) << 0;
    QTest::newRow("role: up") << 1 << 1 << int(Qt::Key_Up) << 0;
    QTest::newRow("role: left from the first wraps") << 1 << 0 << int(Qt::Key_Left) << 1;
}

void TestMainForm::arrowKeys()
{
    QFETCH(int, group);
    QFETCH(int, from);
    QFETCH(int, key);
    QFETCH(int, to);

    Sandbox sandbox;
    // Multiplayer, so that the role group is usable.
    sandbox.writeUserReg(settingsSection("\"GameType\"=dword:00000001\n\"ClientServer\"=dword:00000000\n"));
    Forms forms;
    TMainForm &f = *forms.main;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    f.edServerLanAddr->setText("10.0.0.5"); // no Refresh when the role becomes Server
    // The LAN box is filled before this point, so a row that starts at Server finds it filled as
    // well when setItemIndex() selects that role.
    TRadioGroup *rg = group == 0 ? f.rgGameType : f.rgClientServer;
    rg->setItemIndex(from);
    rg->item(from)->setFocus();
    // The window system may hand over focus a little later than setFocus() asks for it, so this
    // waits instead of checking once.
    QTRY_VERIFY(rg->item(from)->hasFocus());

    QTest::keyClick(rg->item(from), Qt::Key(key));
    QCOMPARE(rg->itemIndex(), to);
    QVERIFY(rg->item(to)->hasFocus());
    QVERIFY(rg->item(to)->isChecked());
    QVERIFY(!rg->item(from)->isChecked());
    QCOMPARE(storedInteger(group == 0 ? "GameType" : "ClientServer"), QString::number(to)); // the handler ran
    QVERIFY(!f.webTimer->isActive());
}

// Closing the key makes the write inside the click handler fail. The radio item has changed by
// then, but the handler stops at the failure, so the role and address groups are not enabled. The
// error reaches the player as a message box.
void TestMainForm::failedWriteLeavesStates()
{
    Sandbox sandbox;
    sandbox.writeUserReg(settingsSection(QString()));
    Forms forms;
    TMainForm &f = *forms.main;
    f.registry->closeKey(); // every write through it now fails

    auto seen = std::make_shared<SeenBox>();
    // Must be armed before the click: the box is modal, and click() does not return until
    // something has answered it. The shared pointer keeps the record alive for both this test and
    // the code that fills it later.
    acceptNextBox(seen);
    f.rgGameType->item(1)->click();
    QCOMPARE(seen->text, QString("Failed to set data for 'GameType'"));
    QCOMPARE(seen->title, QString("Keelstart"));
    QCOMPARE(seen->icon, QMessageBox::Critical);
    QCOMPARE(f.rgGameType->itemIndex(), 1); // selected on screen
    QVERIFY(!f.rgClientServer->isEnabled());  // but nothing else changed
    QVERIFY(!f.gbClientAddr->isEnabled());
}

// Builds TMainForm directly, without Forms, so that the exception leaving its constructor can be
// caught here. It therefore calls InitApplication() itself. A different type of exception would
// pass the handler and fail the test.
void TestMainForm::startupWriteFailureEndsStartup()
{
    Sandbox sandbox;
    // The settings folder cannot be made: a plain file stands in its way.
    QDir().mkpath(sandbox.path() + "/config");
    QFile blocker(sandbox.path() + "/config/keelstart");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    InitApplication(*qApp);
    try {
        TMainForm form;
        QFAIL("start-up went on");
    } catch (const RegistryError &e) {
        QCOMPARE(e.text(), QString("Failed to set data for 'LastInstallation'"));
    }
}

void TestMainForm::enterAndEscape()
{
    Sandbox sandbox;
    sandbox.writeUserReg(settingsSection(QString()));
    Forms forms;
    TMainForm &f = *forms.main;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));

    // Escape does nothing.
    QTest::keyClick(&f, Qt::Key_Escape);
    QVERIFY(f.isVisible());

    // Enter with Start enabled clicks btLaunch: the (missing) game is started.
    idle(f);
    QVERIFY(f.acStart->enabled());
    auto seen = std::make_shared<SeenBox>();
    acceptNextBox(seen);
    QTest::keyClick(f.rgGameType->item(0), Qt::Key_Return);
    QCOMPARE(seen->text, QString("Anno 1503 konnte nicht gestartet werden.\nNo such file or directory\n"
                                 "Den Ordner \u201e/nowhere/gold\u201c gibt es nicht.\n"));
    QVERIFY(f.registry->hasCurrentKey());

    // Enter with Start disabled does nothing.
    f.webTimer->start(60000);
    idle(f);
    QVERIFY(!f.acStart->enabled() && !f.btLaunch->isEnabled());
    auto none = std::make_shared<SeenBox>();
    acceptNextBox(none);
    QTest::keyClick(f.rgGameType->item(0), Qt::Key_Return);
    QTest::qWait(100);
    QVERIFY(none->text.isEmpty());
    QVERIFY(f.isVisible());
    f.webTimer->stop();
}

void TestMainForm::closeLeavesSettingsKeyClosed()
{
    Sandbox sandbox;
    Forms forms;
    TMainForm &f = *forms.main;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QVERIFY(f.registry->hasCurrentKey());
    f.btCancel->click();
    QVERIFY(!f.isVisible());
    QVERIFY(!f.registry->hasCurrentKey());

    // The title bar's close asks the same.
    f.registry->openKey(f.settingsKey, false);
    f.show();
    f.close();
    QVERIFY(!f.isVisible());
    QVERIFY(!f.registry->hasCurrentKey());
}

// Calls the help handler directly. The second argument, 0, turns up in the box as "On Help 0"; the
// handler returns false and leaves callHelp as it was. It also leaves the help cursor on, which is
// why the test resets it.
void TestMainForm::help()
{
    Sandbox sandbox;
    Forms forms;
    auto seen = std::make_shared<SeenBox>();
    acceptNextBox(seen);
    bool callHelp = true;
    QCOMPARE(forms.main->FormHelp(1, 0, callHelp), false);
    QCOMPARE(seen->text, QString("On Help 0"));
    QCOMPARE(seen->title, QString("Keelstart"));
    QVERIFY(callHelp);
    QCOMPARE(ScreenCursor(), Qt::WhatsThisCursor);
    SetScreenCursor(Qt::ArrowCursor);
}

void TestMainForm::idleUpdatesPauseUnderModalBox()
{
    Sandbox sandbox;
    sandbox.writeUserReg(settingsSection(QString()));
    Forms forms;
    TMainForm &f = *forms.main;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    runLoop(50);
    QVERIFY(f.acStart->enabled());

    // Starts as false, so the test also fails if the code under the box never gets to run.
    bool enabledUnderBox = false;
    whenModal([&](QWidget *box) {
        f.webTimer->start(60000); // Start would now be disabled...
        // The inner lambda copies box because the parameter is gone when the outer one returns,
        // long before the 100 ms are over. The other captures are locals of the test, which is
        // still waiting in ShowMessage() at that time. With box as context the timer is dropped if
        // the box is destroyed first.
        QTimer::singleShot(100, box, [&, box] {
            enabledUnderBox = f.acStart->enabled(); // ...but no update ran under the box
            box->close();
        });
    });
    ShowMessage("modal");
    QVERIFY(enabledUnderBox);
    runLoop(50); // the loop's next idle time updates it
    QVERIFY(!f.acStart->enabled());
    QVERIFY(!f.btLaunch->isEnabled());
    f.webTimer->stop();
}

// Starts in Multiplayer as Client, so that the role group and the client group are usable and take
// part. Each Tab is sent to whatever has the focus at that moment, and the list begins and ends
// with cbInstallation to prove that the order closes into a ring. The read-only path box is still
// a stop.
void TestMainForm::tabOrder()
{
    Sandbox sandbox;
    sandbox.writeUserReg(settingsSection("\"GameType\"=dword:00000001\n\"ClientServer\"=dword:00000000\n"));
    Forms forms;
    TMainForm &f = *forms.main;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    f.cbInstallation->setFocus();
    QList<QWidget *> order{f.cbInstallation};
    for (int i = 0; i < 16; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget();
    }
    // The selected radio item stands for its group. The covered server group
    // is hidden and the page component takes no focus, so neither takes part.
    const QList<QWidget *> expected = {f.cbInstallation, f.btInstEdit, f.edPath, f.btDelete,
                                    f.rgGameType->item(1), f.rgClientServer->item(0),
                                    f.edClientServerAddr, f.btTestSrv, f.btSearchSrv, f.btLaunch, f.btCancel,
                                    f.cbInstallation};
    QCOMPARE(order.mid(0, expected.size()), expected);
}

// A button whose action is disabled while it has the focus keeps it: the
// window holds it, Enter then reaches only the (disabled) default button, and
// the button takes it back when enabled, unless the player has moved on.
void TestMainForm::disabledButtonKeepsTheFocus_data()
{
    QTest::addColumn<bool>("tabMeanwhile");
    QTest::newRow("back to the button") << false;
    QTest::newRow("the player moved on") << true;
}

// Starting and stopping webTimer by hand disables and enables Start, each time followed by a short
// run of the loop, as the button changes in idle time and not at once.
void TestMainForm::disabledButtonKeepsTheFocus()
{
    QFETCH(bool, tabMeanwhile);

    Sandbox sandbox;
    sandbox.writeUserReg(settingsSection("\"LastInstallation\"=\"Gold\"\n"));
    Forms forms;
    TMainForm &f = *forms.main;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    runLoop(20);
    QVERIFY(f.btLaunch->isEnabled());
    f.btLaunch->setFocus();
    QCOMPARE(QApplication::focusWidget(), f.btLaunch);

    f.webTimer->start(60000); // a lookup pending: Start is disabled at the next idle time
    runLoop(20);
    QVERIFY(!f.btLaunch->isEnabled());
    // Focus has to be on the window itself, not on the next control in tab order, or the Enter
    // below would act on something the player never chose.
    QCOMPARE(QApplication::focusWidget(), &f);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(f.isVisible());
    if (tabMeanwhile) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget() != &f);
    }
    // In the row without Tab this is still the window, and the final check expects the button
    // instead. In the other row it is the control that Tab reached, which must keep the focus when
    // Start is enabled again.
    QWidget *const before = QApplication::focusWidget();

    f.webTimer->stop();
    runLoop(20);
    QVERIFY(f.btLaunch->isEnabled());
    QCOMPARE(QApplication::focusWidget(), tabMeanwhile ? before : static_cast<QWidget *>(f.btLaunch));
}

// Supplies main() with a QApplication, which the widgets and qApp above need. The moc file has to
// be included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
