#include "launchform.h"

#include "actionlist.h"
#include "application.h"
#include "dialogs.h"
#include "guard.h"
#include "lansearchform.h"
#include "progbar.h"
#include "radiogroup.h"
#include "screenfit.h"
#include "startwait.h"
#include "timer.h"
#include "webbrowser.h"

#include "base/error.h"
#include "install/installationstore.h"
#include "install/pickerstart.h"
#include "net/firstmatch.h"
#include "net/lansearch.h"
#include "net/statusquery.h"
#include "platform/net/udp.h"
#include "platform/wine/gamefolder.h"
#include "platform/wine/gamestart.h"
#include "platform/wine/pathmapping.h"
#include "platform/wine/winesupport.h"
#include "settings/registry.h"

#include <QAccessible>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <cstdlib>
#include <optional>

namespace keelstart {

TMainForm *MainForm = nullptr;

// A public service that answers every path with the caller's IPv4 address
// as plain text.
const char DEFAULT_IP_SERVER_URL[] = "http://checkip.amazonaws.com/whatismyip.php";

namespace {

// Room for the router's port status (three lines of text) and the mapping
// box under the Internet address: both address groups, the window and the
// row of Start and Schließen grow or move down by this much.
constexpr int PortStatusRoom = 45;

QLabel *makeLabel(const QString &caption, QWidget *parent, int left, int top)
{
    auto *label = new QLabel(caption, parent);
    label->move(left, top);
    label->adjustSize(); // labels size themselves to their caption
    label->setEnabled(false);
    return label;
}

QLineEdit *makeEdit(QWidget *parent, const QRect &geometry)
{
    auto *edit = new QLineEdit(parent);
    edit->setGeometry(geometry);
    return edit;
}

QPushButton *makeButton(QWidget *parent, const QRect &geometry)
{
    auto *button = new QPushButton(parent);
    button->setGeometry(geometry);
    return button;
}

} // namespace

TMainForm::TMainForm(QWidget *parent)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                          | Qt::WindowCloseButtonHint)
{
    // 1. The layout: every control in layout order; later ones lie above.
    setWindowTitle(QStringLiteral("Wendmoor's Keelstart - Version 1.1"));
    setWindowIcon(ApplicationIcon());
    setFont(WindowFont());
    setFixedSize(391, 407 + PortStatusRoom);
    // The designed place, unless the window would not fit on its screen
    // there (a small screen with large text).
    new ScreenFit(this, QPoint(325, 204));

    gbServerAddr = new QGroupBox(QStringLiteral("Server-Adressen"), this);
    gbServerAddr->setGeometry(24, 248, 345, 105 + PortStatusRoom);
    // The two address groups lie at one place; each paints its background so
    // that the one above hides the other.
    gbServerAddr->setAutoFillBackground(true);
    gbServerAddr->setEnabled(false);
    // Until the role handler first shows it, the client group covers it:
    // hidden, so that assistive tools and Tab reach nothing nobody can see.
    gbServerAddr->hide();
    lbServerLanAddr = makeLabel(QStringLiteral("Adresse im LAN"), gbServerAddr, 16, 32);
    lbServerInetAddr = makeLabel(QStringLiteral("Adresse im Internet"), gbServerAddr, 16, 62);
    edServerLanAddr = makeEdit(gbServerAddr, {120, 28, 121, 21});
    edServerLanAddr->setReadOnly(true);
    edServerLanAddr->setEnabled(false);
    edServerInetAddr = makeEdit(gbServerAddr, {120, 58, 121, 21});
    edServerInetAddr->setReadOnly(true);
    edServerInetAddr->setEnabled(false);
    btAddrRefresh = makeButton(gbServerAddr, {255, 56, 74, 25});
    btAddrRefresh->setEnabled(false);
    lbPortStatus = new QLabel(gbServerAddr);
    lbPortStatus->setGeometry(16, 84, 313, 39);
    lbPortStatus->setWordWrap(true);
    lbPortStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lbPortStatus->setEnabled(false);
    cbMapPort = new QCheckBox(QStringLiteral("Port 61503 im Router freigeben"), gbServerAddr);
    cbMapPort->setGeometry(16, 125, 313, 17);
    cbMapPort->setAccessibleName(cbMapPort->text());
    cbMapPort->setEnabled(false);
    // Each label names the field beside it for assistive tools; the captions
    // carry no mnemonic, so no shortcut comes with it.
    lbServerLanAddr->setBuddy(edServerLanAddr);
    lbServerInetAddr->setBuddy(edServerInetAddr);

    gbClientAddr = new QGroupBox(QStringLiteral("Server-Adresse"), this);
    gbClientAddr->setGeometry(24, 248, 345, 105 + PortStatusRoom);
    gbClientAddr->setAutoFillBackground(true);
    gbClientAddr->setEnabled(false);
    lbClientServerAddr = makeLabel(QStringLiteral("Server-Adresse"), gbClientAddr, 24, 32);
    edClientServerAddr = makeEdit(gbClientAddr, {112, 28, 121, 21});
    edClientServerAddr->setEnabled(false);
    btTestSrv = makeButton(gbClientAddr, {248, 26, 75, 25});
    lbClientServerAddr->setBuddy(edClientServerAddr);
    btSearchSrv = makeButton(gbClientAddr, {248, 58, 75, 25});
    btSearchSrv->setAccessibleName(QStringLiteral("1503-Server im LAN suchen"));

    browser = new TCppWebBrowser(this);
    browser->setGeometry(32, 152, 0, 0);

    gbInstallation = new QGroupBox(QStringLiteral("Installation"), this);
    gbInstallation->setGeometry(24, 16, 345, 113);
    cbInstallation = new QComboBox(gbInstallation);
    cbInstallation->setGeometry(16, 32, 217, 21);
    // No label stands beside the list and the folder box: their names for
    // assistive tools say what they hold (the list would else be named by
    // its current entry, the box by the group's caption).
    cbInstallation->setAccessibleName(QStringLiteral("Installation"));
    btInstEdit = makeButton(gbInstallation, {256, 30, 75, 25});
    edPath = makeEdit(gbInstallation, {16, 72, 217, 21});
    edPath->setReadOnly(true);
    edPath->setAccessibleName(QStringLiteral("Installationsordner"));
    {
        QPalette palette = edPath->palette();
        palette.setColor(QPalette::Base, palette.color(QPalette::Button));
        edPath->setPalette(palette);
    }
    btDelete = makeButton(gbInstallation, {256, 70, 75, 25});
    lbNotice = new QLabel(gbInstallation);
    lbNotice->setGeometry(16, 95, 313, 14);
    lbNotice->hide();

    rgGameType = new TRadioGroup(QStringLiteral("Spieltyp"),
                                 {QStringLiteral("Singleplayer"), QStringLiteral("Multiplayer")}, this);
    rgGameType->setGeometry(24, 144, 169, 89);
    rgGameType->setItemIndex(0);
    rgClientServer = new TRadioGroup(QStringLiteral("Client / Server"),
                                     {QStringLiteral("Client"), QStringLiteral("Server")}, this);
    rgClientServer->setGeometry(200, 144, 169, 89);
    rgClientServer->setItemIndex(0);
    rgClientServer->setEnabled(false);

    btLaunch = makeButton(this, {106, 368 + PortStatusRoom, 75, 25});
    btLaunch->setDefault(true);
    btCancel = makeButton(this, {210, 368 + PortStatusRoom, 75, 25});
    btCancel->setText(QStringLiteral("Schließen"));

    // The tab order: the window's controls, and inside each group its own.
    QWidget *chain[] = {cbInstallation,   btInstEdit, edPath,          btDelete,
                        rgGameType->item(0), rgGameType->item(1),
                        rgClientServer->item(0), rgClientServer->item(1),
                        edServerLanAddr,  edServerInetAddr, btAddrRefresh, cbMapPort,
                        edClientServerAddr, btTestSrv,  btSearchSrv,
                        btLaunch,        btCancel, browser};
    for (size_t i = 1; i < std::size(chain); ++i)
        setTabOrder(chain[i - 1], chain[i]);

    ActionList1 = new TActionList(this);
    acStart = ActionList1->add(QStringLiteral("Start"));
    acRefresh = ActionList1->add(QStringLiteral("Aktualisieren"));
    acEdit = ActionList1->add(QStringLiteral("Hinzufügen..."));
    acDelete = ActionList1->add(QStringLiteral("Löschen"));
    acTestSrv = ActionList1->add(QStringLiteral("Test Server"));
    acSearchSrv = ActionList1->add(QStringLiteral("Suchen..."));

    webTimer = new TTimer(this);
    webTimer->setInterval(1000);
    udpTimer = new TTimer(this);
    udpTimer->setInterval(1000);
    portStatus = new PortStatus(this);

    // Event bindings. The buttons take their captions from their actions; a
    // button's own disabled state as laid out is applied after binding.
    acStart->bind(btLaunch);
    acRefresh->bind(btAddrRefresh);
    btAddrRefresh->setEnabled(false);
    acEdit->bind(btInstEdit);
    acDelete->bind(btDelete);
    acTestSrv->bind(btTestSrv);
    acSearchSrv->bind(btSearchSrv);
    acStart->setOnExecute([this](TAction *) { acStartExecute(); });
    acStart->setOnUpdate([this](TAction *) { acStartUpdate(); });
    acRefresh->setOnExecute([this](TAction *) { acRefreshExecute(); });
    acRefresh->setOnUpdate([this](TAction *) { acRefreshUpdate(); });
    acEdit->setOnExecute([this](TAction *) { acEditExecute(); });
    acDelete->setOnExecute([this](TAction *) { acDeleteExecute(); });
    acDelete->setOnUpdate([this](TAction *) { acDeleteUpdate(); });
    acTestSrv->setOnExecute([this](TAction *) { acTestSrvExecute(); });
    acTestSrv->setOnUpdate([this](TAction *) { acTestSrvUpdate(); });
    acSearchSrv->setOnExecute([this](TAction *) { acSearchSrvExecute(); });
    acSearchSrv->setOnUpdate([this](TAction *) { acSearchSrvUpdate(); });
    lanSearch = new LanSearch(this);

    rgGameType->setOnClick([this] { rgGameTypeClick(); });
    rgClientServer->setOnClick([this] { rgClientServerClick(); });
    connect(cbInstallation, &QComboBox::activated, this,
            [this] { Guarded([this] { cbInstallationChange(); }); });
    connect(btCancel, &QPushButton::clicked, this, [this] { Guarded([this] { btCancelClick(); }); });
    connect(browser, &TCppWebBrowser::DocumentComplete, this,
            [this] { Guarded([this] { browserDocumentComplete(); }); });
    connect(webTimer, &QTimer::timeout, this, [this] { Guarded([this] { webTimerTimer(); }); });
    connect(udpTimer, &QTimer::timeout, this, [this] { Guarded([this] { udpTimerTimer(); }); });
    connect(cbMapPort, &QCheckBox::clicked, this, [this] { Guarded([this] { cbMapPortClick(); }); });
    connect(portStatus, &PortStatus::changed, this, [this] { Guarded([this] { portStatusChanged(); }); });

    // 2.-5.
    settingsKey = QStringLiteral("Software\\Wendmoor\\Keelstart");
    registry = std::make_unique<TRegistry>();
    m_store = std::make_unique<InstallationStore>(*registry, settingsKey);
    LoadSettings();
    // How the last start went, where it went wrong after the hand-over.
    if (const std::optional<QString> notice = lastStartNotice())
        showNotice(*notice);
    myUdp = nullptr;
}

TMainForm::~TMainForm()
{
    installations.clear();
    m_store.reset(); // it uses the registry object
    registry.reset(); // closes its key
    // The controls, the timers and a UDP component of a test still running go
    // with the window.
}

// ---------------------------------------------------------------------------
// Settings and installations at start-up

void TMainForm::LoadSettings()
{
    // The settings: game type, role, server address.
    registry->setRootKey(RootKey::CurrentUser);
    if (registry->openKey(settingsKey, true)) {
        // Read before the role: restoring the Server role already asks the
        // router, and maps when the box is ticked. Missing or unusable: off,
        // and nothing is written.
        try {
            cbMapPort->setChecked(registry->readInteger(QStringLiteral("MapPort")) == 1);
        } catch (const Error &) {
        }
        try {
            rgGameType->setItemIndex(registry->readInteger(QStringLiteral("GameType")));
            rgClientServer->setItemIndex(registry->readInteger(QStringLiteral("ClientServer")));
            edClientServerAddr->setText(registry->readString(QStringLiteral("ClientServerAddr")));
        } catch (const Error &) {
            rgGameType->setItemIndex(0);
            rgClientServer->setItemIndex(0);
        }
    }

    // The installations, in the registry's enumeration order (seeded from
    // the game's key where none is stored). The list mirrors the table in
    // the same order; filled in one go, since each single insert costs the
    // combo box a model update.
    QStringList names;
    for (const Installation &found : m_store->load()) {
        installations.insert(found.name, found.folder);
        names.append(found.name);
    }
    cbInstallation->addItems(names);

    cbInstallation->setCurrentIndex(InstallationStore::chosenIndex(names, m_store->lastInstallation()));
    cbInstallationChange();
}

// ---------------------------------------------------------------------------
// Window life cycle

void TMainForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        Guarded([this] { FormShow(); });
}

void TMainForm::closeEvent(QCloseEvent *event)
{
    bool canClose = false;
    Guarded([&] { FormCloseQuery(canClose); });
    if (!canClose) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
    endPendingWork();
    emit Closed();
}

void TMainForm::endPendingWork()
{
    // Whatever runs goes with the window, at once and without a message: the
    // server test (its timer, its socket and so port 61503, its dialog) and
    // the address lookup. Events that are already due in this turn of the
    // event loop then find nothing left to do.
    udpTimer->stop();
    webTimer->stop();
    if (myUdp) {
        releaseUdp(myUdp);
        myUdp = nullptr;
    }
    lanSearch->stop();
    browser->Abandon();
    stopPortStatus(); // a mapping job under way finishes on its own
    if (srvTestForm)
        srvTestForm->hide();
    if (lanSearchForm)
        lanSearchForm->hide();
    SetScreenCursor(Qt::ArrowCursor);
}

void TMainForm::keyPressEvent(QKeyEvent *event)
{
    // "Schließen" is no cancel button: Escape does nothing.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TMainForm::FormShow()
{
    rgGameType->focusSelectedItem();
}

void TMainForm::FormCloseQuery(bool &CanClose)
{
    registry->closeKey();
    CanClose = true;
}

bool TMainForm::FormHelp(int Command, int Data, bool &CallHelp)
{
    Q_UNUSED(Command);
    Q_UNUSED(CallHelp);
    ShowMessage(QStringLiteral("On Help ") + QString::number(Data));
    SetScreenCursor(Qt::WhatsThisCursor);
    return false;
}

void TMainForm::btCancelClick()
{
    close();
}

// ---------------------------------------------------------------------------
// Game type and role

void TMainForm::setGroupEnabled(QGroupBox *group, bool enabled)
{
    group->setEnabled(enabled);
    for (QWidget *child : group->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        child->setEnabled(enabled);
}

void TMainForm::rgGameTypeClick()
{
    const int index = rgGameType->itemIndex();
    registry->writeInteger(QStringLiteral("GameType"), index);
    if (index != 0 && index != 1)
        return;
    const bool multiplayer = index == 1;
    rgClientServer->setEnabled(multiplayer);
    setGroupEnabled(gbClientAddr, multiplayer);
    setGroupEnabled(gbServerAddr, multiplayer);
    if (multiplayer && rgClientServer->itemIndex() == 1) {
        if (edServerInetAddr->text().isEmpty())
            acRefresh->execute();
        startPortStatus(); // also when Refresh did not run
    } else if (!multiplayer) {
        stopPortStatus();
    }
}

void TMainForm::rgClientServerClick()
{
    const int index = rgClientServer->itemIndex();
    registry->writeInteger(QStringLiteral("ClientServer"), index);
    if (index == 0) {
        gbClientAddr->show();
        gbServerAddr->hide();
        stopPortStatus();
    } else if (index == 1) {
        gbClientAddr->hide();
        gbServerAddr->show();
        if (edServerLanAddr->text().isEmpty())
            acRefresh->execute();
        if (rgGameType->itemIndex() == 1)
            startPortStatus();
    }
}

// ---------------------------------------------------------------------------
// Installations

void TMainForm::cbInstallationChange()
{
    if (cbInstallation->currentIndex() < 0) {
        cbInstallation->clear();
        edPath->clear();
        m_store->setLastInstallation(QString());
        return;
    }
    const QString name = cbInstallation->currentText();
    m_store->setLastInstallation(name);
    edPath->setText(installations[name]);
}

// The whole text is the notice's name for assistive tools, which hear of a
// change, and its tooltip; the line shows what fits, from its beginning.
void TMainForm::showNotice(const QString &text)
{
    lbNotice->setText(lbNotice->fontMetrics().elidedText(text, Qt::ElideRight, lbNotice->width()));
    lbNotice->setAccessibleName(text);
    lbNotice->setToolTip(text);
    lbNotice->show();
    QAccessibleEvent changed(lbNotice, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
}

void TMainForm::acEditExecute()
{
    const QString folder = SelectDirectory(QStringLiteral("Bitte eine weitere Anno 1503 Installation auswählen:"),
                                           pickerStartFolder(edPath->text()));
    if (folder.isEmpty())
        return;
    QString name;
    if (!InputQuery(folder, QStringLiteral("Bitte eine Bezeichnung eingeben:"), name))
        return;
    // One name, one installation: a name the store refuses (empty, or listed
    // or stored already, letter case aside) is said, and nothing changes.
    QStringList listed;
    for (int i = 0; i < cbInstallation->count(); ++i)
        listed.append(cbInstallation->itemText(i));
    switch (m_store->checkName(name, listed)) {
    case InstallationStore::NameCheck::Empty:
        ShowMessage(QStringLiteral("Bitte eine Bezeichnung eingeben."));
        return;
    case InstallationStore::NameCheck::Taken:
        ShowMessage(QStringLiteral("Eine Installation mit diesem Namen gibt es schon."));
        return;
    case InstallationStore::NameCheck::Free:
        break;
    }
    m_store->StoreInstallation(name, folder);
    installations.insert(name, folder);
    cbInstallation->addItem(name);
    cbInstallation->setCurrentIndex(cbInstallation->count() - 1);
    cbInstallationChange();
    // Taken as it is; the window says where no game lies there.
    if (const std::optional<QString> note = addedFolderNote(hostPath(folder)))
        showNotice(*note);
    else
        lbNotice->hide();
}

void TMainForm::acDeleteUpdate()
{
    // Decides the button, not the action: the action stays enabled. Any
    // selected entry can go, the empty name that older versions stored too.
    btDelete->setEnabled(cbInstallation->currentIndex() >= 0);
}

void TMainForm::acDeleteExecute()
{
    if (!MessageDlgConfirm(QStringLiteral("Löschen dieses Eintrags - sicher?")))
        return;
    const int index = cbInstallation->currentIndex();
    const QString name = cbInstallation->currentText();
    if (m_store->RemoveInstallation(name)) {
        installations.erase(name);
        cbInstallation->removeItem(index);
    }
    if (installations.size() > 0)
        cbInstallation->setCurrentIndex(0);
    else
        cbInstallation->clear();
    cbInstallationChange();
}

// ---------------------------------------------------------------------------
// Starting the game

void TMainForm::acStartUpdate()
{
    if (cbInstallation->currentIndex() < 0 || testPending() || webTimer->isActive() || lanSearch->running()) {
        acStart->setEnabled(false);
        return;
    }
    switch (rgGameType->itemIndex()) {
    case 0:
        acStart->setEnabled(true);
        break;
    case 1:
        switch (rgClientServer->itemIndex()) {
        case 0:
            acStart->setEnabled(
                !FirstMatch(edClientServerAddr->text(), QString::fromLatin1(IPV4_PATTERN)).isEmpty());
            break;
        case 1:
            acStart->setEnabled(true);
            break;
        default: // no role: the state stays as it is
            break;
        }
        break;
    default: // no game type: the state stays as it is
        break;
    }
}

void TMainForm::acStartExecute()
{
    const QString name = cbInstallation->currentText();
    const QString folder = installations[name];
    const QString programPath = programPathFor(folder);
    // Where the folder lies here, found once: the checks and the change of
    // folder below use it.
    const QString hostFolder = hostPath(folder);

    std::optional<QString> argument;
    if (rgGameType->itemIndex() == 1) {
        switch (rgClientServer->itemIndex()) {
        case 0: {
            const QString address = edClientServerAddr->text();
            registry->writeString(QStringLiteral("ClientServerAddr"), address);
            argument = QStringLiteral("/c\"") + address + QStringLiteral("\"");
            break;
        }
        case 1:
            argument = QStringLiteral("/s");
            break;
        default:
            argument = QString();
            break;
        }
    }

    // A folder the game cannot write to breaks its saving without a word:
    // said first, and the start goes on only when the player says so.
    if (const std::optional<QString> unwritable = unwritableGameFolder(hostFolder)) {
        if (!MessageDlgConfirm(*unwritable))
            return;
    }

    // A router query still running ends here (its line goes with it); a
    // mapping job finishes on its own, and the mapping outlives the launcher
    // by its lease.
    portStatus->leave();
    registry->closeKey();
    changeDirectory(hostFolder); // a failed change is no failure of the start
    // Something that will likely end the game at once, but that the player
    // may know better about: said first, and the start goes on.
    if (const std::optional<QString> warning = startWarning(programPath))
        ShowMessage(QStringLiteral("Hinweis zum Start von Anno 1503:\n") + *warning + u'\n');
    // Each start has its log; the notice of the one before goes with it.
    StartLog log = StartLog::begin({name, folder, startModeText(rgGameType->itemIndex(), rgClientServer->itemIndex()),
                                    programPath, argument ? QStringLiteral("\u201e") + *argument + QStringLiteral("\u201c")
                                                          : QStringLiteral("(keines)")});
    lbNotice->hide();
    StartOptions options;
    // Client and Server, whose switch was decided above; not a start without
    // a role, which has an empty one.
    options.networkGame = argument && !argument->isEmpty();
    options.log = &log;
    GameStart start(programPath, argument, options);
    if (!start.finished())
        WaitForStart(this, start); // a Windows game: Wine's answer
    if (start.cancelled()) {
        // The player gave up waiting for Wine: no message, and the launcher
        // goes on as after a failed start.
        registry->openKey(settingsKey, false);
        return;
    }
    if (!start.failure()) {
        EndProcess(0); // the game runs on its own; the launcher ends here
        return;
    }

    // Where a cause can be named, further lines name it and say what to do.
    const StartFailure &failure = *start.failure();
    QString text = QStringLiteral("Anno 1503 konnte nicht gestartet werden.\n") + failure.reason + u'\n';
    if (!failure.advice.isEmpty())
        text += failure.advice + u'\n';
    ShowMessage(text);
    registry->openKey(settingsKey, false);
}

// ---------------------------------------------------------------------------
// The host's addresses

void TMainForm::acRefreshUpdate()
{
    acRefresh->setEnabled(!webTimer->isActive());
}

void TMainForm::acRefreshExecute()
{
    edServerLanAddr->setText(psock.GetLocalIP());
    if (rgGameType->itemIndex() != 1 || rgClientServer->itemIndex() != 1)
        return;

    startPortStatus();
    edServerInetAddr->clear();
    portStatus->setEchoAddress(QString()); // until the page names one
    // A time-out of 0 or below would leave the lookup pending for ever; it is
    // treated as a missing value.
    std::optional<int> timeout;
    try {
        timeout = registry->readInteger(QStringLiteral("IpTimeout"));
    } catch (const RegistryError &) {
    }
    if (timeout && *timeout > 0) {
        webTimer->setInterval(*timeout);
    } else {
        webTimer->setInterval(DEFAULT_IP_TIMEOUT);
        registry->writeInteger(QStringLiteral("IpTimeout"), webTimer->interval());
    }
    webTimer->start();
    SetScreenCursor(Qt::WaitCursor);

    QString url = registry->readString(QStringLiteral("IpServerUrl"));
    if (url.isEmpty()) {
        url = QString::fromLatin1(DEFAULT_IP_SERVER_URL);
        registry->writeString(QStringLiteral("IpServerUrl"), url);
    }
    browser->Navigate(url);
}

void TMainForm::browserDocumentComplete()
{
    webTimer->stop();
    SetScreenCursor(Qt::ArrowCursor);
    const std::optional<HtmlDocument> &document = browser->Document();
    if (!document) {
        ShowMessage(QStringLiteral("Kann Web-Server nicht kontaktieren"));
        return;
    }
    edServerInetAddr->setText(FirstMatch(document->innerText, QString::fromLatin1(IPV4_PATTERN)));
    // The router's verdict compares its address with this one (double NAT).
    portStatus->setEchoAddress(edServerInetAddr->text());
    if (edServerInetAddr->text().isEmpty())
        ShowMessage(QStringLiteral("Kann Internet-IP nicht ermitteln"));
}

void TMainForm::webTimerTimer()
{
    browser->Stop();
    webTimer->stop();
    ShowMessage(QStringLiteral("Web-Server antwortet nicht!"));
    SetScreenCursor(Qt::ArrowCursor);
}

// ---------------------------------------------------------------------------
// The server test

void TMainForm::acTestSrvUpdate()
{
    const QString address = edClientServerAddr->text();
    acTestSrv->setEnabled(cbInstallation->currentIndex() >= 0 && !testPending() && !lanSearch->running()
                          && address != edServerLanAddr->text()
                          && address != edServerInetAddr->text()
                          && !FirstMatch(address, QString::fromLatin1(IPV4_PATTERN)).isEmpty());
}

bool TMainForm::testPending() const
{
    // A send that still waits for its host name lookup counts as a running
    // test, also before the first send has returned and armed the timer.
    return udpTimer->isActive() || (myUdp && myUdp->sendPending());
}

void TMainForm::releaseUdp(TNMUDP *udp)
{
    // The socket closes at once; the object goes once its own event, if one
    // is running, has returned.
    udp->close();
    udp->deleteLater();
}

void TMainForm::acTestSrvExecute()
{
    srvTestForm->startProgress();
    srvTestForm->show();
    if (myUdp) {
        releaseUdp(myUdp);
        myUdp = nullptr;
    }
    myUdp = new TNMUDP(this);
    connect(myUdp, &TNMUDP::DataReceived, this,
            [this](TNMUDP *sender, int numberBytes, const QString &fromIP, int port) {
                Guarded([&] { myUdpDataReceived(sender, numberBytes, fromIP, port); });
            });
    myUdp->setLocalPort(SERVER_PORT);
    myUdp->setRemotePort(SERVER_PORT);
    myUdp->setRemoteHost(edClientServerAddr->text());
    myUdp->SendBuffer(STATUS_QUERY.data(), int(STATUS_QUERY.size()));
    udpTimer->setInterval(1000);
    udpTimer->start();
    udpTimer->Tag = 1;
    SetScreenCursor(Qt::WaitCursor);
}

void TMainForm::udpTimerTimer()
{
    // A tick during a send that still waits for its host name lookup is left
    // out, so that sends never overlap and each tick still sends once.
    if (myUdp && myUdp->sendPending())
        return;
    srvTestForm->stepProgress();
    if (udpTimer->Tag < 6) {
        try {
            myUdp->SendBuffer(STATUS_QUERY.data(), int(STATUS_QUERY.size()));
        } catch (const Error &) {
            // A host name that stopped resolving after the first query: the
            // test ends here, so that no further tick repeats the error.
            udpTimer->stop();
            SetScreenCursor(Qt::ArrowCursor);
            releaseUdp(myUdp);
            myUdp = nullptr;
            srvTestForm->hide();
            throw;
        }
        udpTimer->Tag = udpTimer->Tag + 1;
        return;
    }
    udpTimer->stop();
    SetScreenCursor(Qt::ArrowCursor);
    ShowMessage(QStringLiteral("Der 1503-Server antwortet nicht."));
    if (myUdp) {
        releaseUdp(myUdp);
        myUdp = nullptr;
    }
    srvTestForm->hide();
}

void TMainForm::myUdpDataReceived(TNMUDP *Sender, int NumberBytes, const QString &FromIP, int Port)
{
    Q_UNUSED(Port); // replies may come from any port of the server
    const std::optional<StatusReply> reply = ReceivedStatusReply(*Sender, NumberBytes);
    if (!reply || FromIP != Sender->RemoteIP())
        return;

    udpTimer->stop();
    SetScreenCursor(Qt::ArrowCursor);
    if (myUdp == Sender)
        myUdp = nullptr;
    releaseUdp(Sender);
    srvTestForm->hide();
    ShowMessage(QStringLiteral("Der 1503-Server ist bereit!\nVersion: ")
                + fromWindows1252(reply->version) + QStringLiteral("\nName der Session: ")
                + fromWindows1252(reply->sessionName));
}

// ---------------------------------------------------------------------------
// The LAN search

void TMainForm::acSearchSrvUpdate()
{
    // The search and a server test both use port 61503: one at a time.
    acSearchSrv->setEnabled(!gbClientAddr->isHidden() && !testPending() && !lanSearch->running());
}

void TMainForm::acSearchSrvExecute()
{
    lanSearch->start();
    if (!lanSearchForm) {
        lanSearchForm = new TLanSearchForm(*lanSearch, this);
        connect(lanSearchForm, &TLanSearchForm::Chosen, this,
                [this](const QString &address) { Guarded([&] { lanSearchFormChosen(address); }); });
        connect(lanSearchForm, &QDialog::finished, this, [this] { Guarded([this] { lanSearchFormFinished(); }); });
        connect(lanSearchForm, &TLanSearchForm::Again, this, [this] { Guarded([this] { lanSearchFormAgain(); }); });
    }
    lanSearchForm->ShowSearch();
}

void TMainForm::lanSearchFormChosen(const QString &address)
{
    // As if typed: the enable rules read the box, and Start stores it.
    edClientServerAddr->setText(address);
}

void TMainForm::lanSearchFormAgain()
{
    // As "Suchen..." does, by the same rule: never beside a server test.
    acSearchSrv->execute();
}

void TMainForm::lanSearchFormFinished()
{
    // The dialog closed, by a choice or without one: a search still running
    // ends with it.
    lanSearch->stop();
}

} // namespace keelstart

namespace keelstart {

// ---------------------------------------------------------------------------
// The router's port status

// Asks the router, or maps when the box is ticked. A job already running goes
// on (it may be the removal the box asked for) and its answer is shown.
void TMainForm::startPortStatus()
{
    portStatus->refresh(cbMapPort->isChecked(), edServerLanAddr->text());
}

// The line goes: a query ends, a mapping job finishes unreported.
void TMainForm::stopPortStatus()
{
    portStatus->hide();
}

void TMainForm::cbMapPortClick()
{
    const bool map = cbMapPort->isChecked();
    registry->writeInteger(QStringLiteral("MapPort"), map ? 1 : 0);
    portStatus->setMapping(map, edServerLanAddr->text());
}

void TMainForm::portStatusChanged()
{
    lbPortStatus->setText(portStatus->text());
    lbPortStatus->setToolTip(portStatus->toolTip());
    // Screen readers read it as the line's description (and hear it change).
    lbPortStatus->setAccessibleDescription(lbPortStatus->toolTip());
}

} // namespace keelstart
