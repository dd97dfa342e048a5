#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace keelstart {

class LanSearch;

// The dialog "Server im LAN": shows a LAN search as it runs, never modal.
// The servers are listed as they answer, in the order of their addresses,
// with version, session name (decoded from Windows-1252) and reply time.
// The chosen row is the list's current and selected one, so that a screen
// reader entering the list hears it. Choosing one (double click, Enter or
// "Übernehmen") sends Chosen with its address and closes the dialog; Escape,
// "Abbrechen" ("Schließen" once the search has ended) and the title bar close
// it without a choice. Every close ends in QDialog::finished, on which the
// window ends a search still running. Once a search has ended, "Erneut
// suchen" sends Again. The result ("1 Server gefunden.", none found, no
// network to search, the Tailscale hint) is the status line's text and the
// list's accessible description, which a screen reader announces where the
// focus is, on the list. The dialog only shows the search's state; it
// neither starts nor stops it.
class TLanSearchForm : public QDialog
{
    Q_OBJECT
public:
    TLanSearchForm(const LanSearch &search, QWidget *parent);

    QLabel *lbStatus;
    QProgressBar *progBar;
    QTreeWidget *lvServers;
    QLabel *lbHint; // hidden unless a search ended with a hint
    QPushButton *btAgain;
    QPushButton *btApply;
    QPushButton *btCancel;

    // Empties the list for a search that has just started and shows the
    // dialog in front.
    void ShowSearch();

    static QString noServerText();
    static QString noNetworkText();
    static QString tailscaleText();
    // What the status line says after a search that found `found` servers.
    static QString resultText(qsizetype found, bool noNetwork);

signals:
    void Chosen(const QString &address);
    // "Erneut suchen": the player asks for a new search.
    void Again();

private:
    void showResult(const QString &status, const QString &hint);
    void serverFound(int row);
    void progressed();
    void searchFinished();
    void apply();

    const LanSearch &m_search;
    bool m_topChosen = true; // no pick of the player's yet: the top row is chosen
};

} // namespace keelstart
