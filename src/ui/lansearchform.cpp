#include "lansearchform.h"

#include "application.h"

#include "net/lansearch.h"
#include "net/statusquery.h"

#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include <algorithm>

namespace keelstart {

namespace {

// The values index the tree's columns, so their order has to match the header labels set in the
// constructor.
enum Column { Address, Version, Session, ReplyTime };

// The dialog without a hint; a hint goes between the list and the buttons,
// which move down by its height.
constexpr int DialogHeight = 232;
constexpr int ButtonTop = 194;
constexpr int HintTop = 188;

const QString SEARCHING = QStringLiteral("Suche nach 1503-Servern im LAN...");

} // namespace

TLanSearchForm::TLanSearchForm(const LanSearch &search, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint),
      m_search(search)
{
    setWindowTitle(QStringLiteral("Server im LAN"));
    setFont(WindowFont());
    setFixedSize(400, DialogHeight);
    setModal(false);
    // Closing it never ends the application; the main window decides that.
    setAttribute(Qt::WA_QuitOnClose, false);

    lbStatus = new QLabel(this);
    lbStatus->setGeometry(16, 12, 368, 16);
    progBar = new QProgressBar(this);
    progBar->setGeometry(16, 32, 368, 14);
    progBar->setRange(0, LanSearch::Steps);
    progBar->setTextVisible(false);
    progBar->setAccessibleName(QStringLiteral("Fortschritt der Suche"));

    lvServers = new QTreeWidget(this);
    lvServers->setGeometry(16, 54, 368, 128);
    lvServers->setRootIsDecorated(false);
    lvServers->setUniformRowHeights(true);
    lvServers->setAllColumnsShowFocus(true);
    lvServers->setSelectionMode(QAbstractItemView::SingleSelection);
    lvServers->setHeaderLabels({QStringLiteral("Adresse"), QStringLiteral("Version"),
                                QStringLiteral("Name der Session"), QStringLiteral("Antwort")});
    lvServers->header()->setSectionsMovable(false);
    lvServers->setColumnWidth(Address, 88);
    lvServers->setColumnWidth(Version, 70);
    lvServers->setColumnWidth(Session, 140);
    lvServers->setColumnWidth(ReplyTime, 50);
    lvServers->setAccessibleName(QStringLiteral("Gefundene 1503-Server"));

    lbHint = new QLabel(this);
    lbHint->setWordWrap(true);
    lbHint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lbHint->hide();

    btAgain = new QPushButton(QStringLiteral("Erneut suchen"), this);
    btAgain->setGeometry(16, ButtonTop,
                         std::max(75, btAgain->fontMetrics().horizontalAdvance(btAgain->text()) + 20), 25);
    btAgain->setEnabled(false);
    btApply = new QPushButton(QStringLiteral("Übernehmen"), this);
    btApply->setGeometry(224, ButtonTop, 75, 25);
    btApply->setDefault(true);
    btApply->setEnabled(false);
    btCancel = new QPushButton(QStringLiteral("Abbrechen"), this);
    btCancel->setGeometry(309, ButtonTop, 75, 25);
    setTabOrder(lvServers, btAgain);
    setTabOrder(btAgain, btApply);
    setTabOrder(btApply, btCancel);

    connect(&search, &LanSearch::serverFound, this, &TLanSearchForm::serverFound);
    connect(&search, &LanSearch::progressed, this, &TLanSearchForm::progressed);
    connect(&search, &LanSearch::finished, this, &TLanSearchForm::searchFinished);
    connect(lvServers, &QTreeWidget::itemSelectionChanged, this,
            [this] { btApply->setEnabled(!lvServers->selectedItems().isEmpty()); });
    // A pick of the player's own stays, wherever later servers are listed.
    connect(lvServers, &QTreeWidget::currentItemChanged, this, [this] { m_topChosen = false; });
    // Enter activates; a double click activates only where the style does
    // not activate on a single click, so it is taken on its own.
    connect(lvServers, &QTreeWidget::itemActivated, this, [this] { apply(); });
    connect(lvServers, &QTreeWidget::itemDoubleClicked, this, [this] { apply(); });
    connect(btApply, &QPushButton::clicked, this, &TLanSearchForm::apply);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btAgain, &QPushButton::clicked, this, &TLanSearchForm::Again);
}

QString TLanSearchForm::noServerText()
{
    return QStringLiteral("Keine 1503-Server im LAN gefunden.");
}

QString TLanSearchForm::noNetworkText()
{
    return QStringLiteral("Kein Netzwerk, in dem gesucht werden könnte.");
}

QString TLanSearchForm::tailscaleText()
{
    return QStringLiteral("Tailscale überträgt keine Broadcasts, daher findet die Suche dort keine Server. "
                          "Bitte die Tailscale-Adresse des Servers (100.x.y.z) als Server-Adresse eingeben.");
}

QString TLanSearchForm::resultText(qsizetype found, bool noNetwork)
{
    if (found == 0)
        return noNetwork ? noNetworkText() : noServerText();
    return QStringLiteral("%1 Server gefunden.").arg(found);
}

void TLanSearchForm::showResult(const QString &status, const QString &hint)
{
    lbStatus->setText(status);
    lbHint->setText(hint);
    int buttonTop = ButtonTop, height = DialogHeight;
    if (!hint.isEmpty()) {
        const int hintHeight = lbHint->heightForWidth(368);
        lbHint->setGeometry(16, HintTop, 368, hintHeight);
        buttonTop = HintTop + hintHeight + 8;
        height = buttonTop + (DialogHeight - ButtonTop);
    }
    lbHint->setVisible(!hint.isEmpty());
    for (QPushButton *button : {btAgain, btApply, btCancel})
        button->move(button->x(), buttonTop);
    setFixedSize(width(), height);
    // The focus stays on the list as a rule: a change of its description is
    // what a screen reader announces there.
    lvServers->setAccessibleDescription(hint.isEmpty() ? status : status + u' ' + hint);
}

void TLanSearchForm::ShowSearch()
{
    lvServers->clear();
    m_topChosen = true;
    btApply->setEnabled(false);
    btAgain->setEnabled(false);
    btCancel->setText(QStringLiteral("Abbrechen"));
    progBar->setValue(m_search.step());
    showResult(SEARCHING, QString());
    show();
    raise();
    activateWindow();
    lvServers->setFocus();
}

// `row` is both the server's index in servers() and its place in the tree, so the two orders must
// stay alike. With rows 0 and 1 filled, a server reported as row 1 goes between them and the old
// row 1 becomes row 2.
void TLanSearchForm::serverFound(int row)
{
    const LanServer &server = m_search.servers().at(row);
    auto *item = new QTreeWidgetItem;
    item->setText(Address, server.address);
    item->setText(Version, fromWindows1252(server.version));
    item->setText(Session, fromWindows1252(server.sessionName));
    item->setText(ReplyTime, QStringLiteral("%1 ms").arg(server.replyMs));
    item->setTextAlignment(ReplyTime, Qt::AlignRight | Qt::AlignVCenter);
    lvServers->insertTopLevelItem(row, item);
    // Until the player picks one, the top row is chosen: Enter or
    // "Übernehmen" takes the first server in the list.
    if (m_topChosen) {
        // The new server may have taken row 0 from the one chosen before, so the choice moves up
        // to the present top row.
        lvServers->setCurrentItem(lvServers->topLevelItem(0));
        m_topChosen = true; // the change above was not the player's
        btApply->setEnabled(true);
    }
}

void TLanSearchForm::progressed()
{
    progBar->setValue(m_search.step());
}

void TLanSearchForm::searchFinished()
{
    const qsizetype found = m_search.servers().size();
    showResult(resultText(found, m_search.noNetwork()), m_search.tailscaleUnreached() ? tailscaleText() : QString());
    // Nothing runs any more: the dialog only closes, or searches anew.
    btCancel->setText(QStringLiteral("Schließen"));
    btAgain->setEnabled(true);
}

void TLanSearchForm::apply()
{
    // Enter in the list activates the item and then reaches the default
    // button too: one choice only.
    const QList<QTreeWidgetItem *> selected = lvServers->selectedItems();
    // accept() hides the dialog, so a second signal from the same double click or Enter stops here
    // and Chosen goes out once.
    if (selected.isEmpty() || !isVisible())
        return;
    const QString address = selected.first()->text(Address);
    // Chosen comes before accept(), whose finished signal makes the window stop the search; the
    // address is in its box by then.
    emit Chosen(address);
    accept();
}

} // namespace keelstart
