#pragma once

// The launcher's one window.
//
// TMainForm owns every long-lived object: the controls, the five actions and
// their idle-time updates, the two timers (webTimer for the Internet address
// lookup, udpTimer for the server test), the page component `browser`, the
// registry object kept open on the settings key, the installation table (the
// installations' registry values are read and written by the installation
// store, src/install/installationstore.h, which the window only calls) and,
// while a server test runs, the UDP component `myUdp`; beside them the LAN
// search `lanSearch` (its logic lives in src/net) and its dialog. Each event reaches one
// handler named after its component and event; the handlers keep no state of
// their own besides the controls, the timers and these members. An armed
// timer is the only record that its operation is pending.
//
// Events from Qt (clicks, timers, the page and datagram events) enter through
// Guarded(), which shows any error in the application's error box. Handlers
// called from code (a radio selection, an executed action) let errors travel
// to their caller, as the start-up relies on.
//
// The router's view of port 61503 (portStatus, src/net/portstatus.h) is asked
// by a helper program whenever the server's addresses are shown; portStatus
// holds the job, its last answer and the echo page's address, and makes the
// line's text, which the window only shows in lbPortStatus; it forwards the
// state of cbMapPort.

#include "install/installationtable.h"
#include "net/portstatus.h"
#include "platform/net/localaddress.h"

#include <QDialog>
#include <memory>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace keelstart {

class InstallationStore;
class TAction;
class TActionList;
class TCppWebBrowser;
class LanSearch;
class TLanSearchForm;
class TNMUDP;
class TRadioGroup;
class TRegistry;
class TTimer;

// The built-in page that tells the caller's public address.
extern const char DEFAULT_IP_SERVER_URL[];
inline constexpr int DEFAULT_IP_TIMEOUT = 7000;

class TMainForm : public QDialog
{
    Q_OBJECT
public:
    explicit TMainForm(QWidget *parent = nullptr);
    ~TMainForm() override;

    // Controls, in layout order.
    QGroupBox *gbServerAddr;
    QLabel *lbServerLanAddr;
    QLabel *lbServerInetAddr;
    QLineEdit *edServerLanAddr;
    QLineEdit *edServerInetAddr;
    QPushButton *btAddrRefresh;
    QLabel *lbPortStatus;
    QCheckBox *cbMapPort;
    QGroupBox *gbClientAddr;
    QLabel *lbClientServerAddr;
    QLineEdit *edClientServerAddr;
    QPushButton *btTestSrv;
    QPushButton *btSearchSrv;
    TCppWebBrowser *browser;
    QGroupBox *gbInstallation;
    QComboBox *cbInstallation;
    QPushButton *btInstEdit;
    QLineEdit *edPath;
    QPushButton *btDelete;
    // Under the folder, a notice of the installation: where the last start's
    // log says that the game ended early or crashed, that, until the next
    // start; for a folder just added that holds no game, that. Else hidden.
    QLabel *lbNotice;
    TRadioGroup *rgGameType;
    TRadioGroup *rgClientServer;
    QPushButton *btLaunch;
    QPushButton *btCancel;

    // Components without a place on the window.
    TActionList *ActionList1;
    TAction *acStart;
    TAction *acRefresh;
    TAction *acEdit;
    TAction *acDelete;
    TAction *acTestSrv;
    TAction *acSearchSrv;
    TPowersock psock;
    TTimer *webTimer;
    TTimer *udpTimer;
    PortStatus *portStatus;

    // Members.
    std::unique_ptr<TRegistry> registry;
    QString settingsKey;
    InstallationTable installations;
    TNMUDP *myUdp = nullptr;
    LanSearch *lanSearch;
    TLanSearchForm *lanSearchForm = nullptr; // made at the first search

    // Handlers.
    void FormShow();
    void FormCloseQuery(bool &CanClose);
    bool FormHelp(int Command, int Data, bool &CallHelp);
    void btCancelClick();
    void rgGameTypeClick();
    void rgClientServerClick();
    void cbInstallationChange();
    void acStartExecute();
    void showNotice(const QString &text);
    void acStartUpdate();
    void acRefreshExecute();
    void acRefreshUpdate();
    void acEditExecute();
    void acDeleteExecute();
    void acDeleteUpdate();
    void acTestSrvExecute();
    void acTestSrvUpdate();
    void acSearchSrvExecute();
    void acSearchSrvUpdate();
    void lanSearchFormChosen(const QString &address);
    void lanSearchFormAgain();
    void lanSearchFormFinished();
    void browserDocumentComplete();
    void webTimerTimer();
    void udpTimerTimer();
    void myUdpDataReceived(TNMUDP *Sender, int NumberBytes, const QString &FromIP, int Port);
    void cbMapPortClick();
    void portStatusChanged();

signals:
    // The window has granted a close request: the application ends now,
    // whatever other window is still open.
    void Closed();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void LoadSettings();
    void endPendingWork();

    void setGroupEnabled(QGroupBox *group, bool enabled);
    void releaseUdp(TNMUDP *udp);
    void startPortStatus();
    void stopPortStatus();
    bool testPending() const;

    // The installations in the registry (src/install), over `registry`.
    std::unique_ptr<InstallationStore> m_store;

};

extern TMainForm *MainForm;

} // namespace keelstart
