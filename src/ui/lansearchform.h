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
// Choosing one (double click, Enter or "Übernehmen") sends Chosen with its
// address and closes the dialog; Escape, "Abbrechen" and the title bar close
// it without a choice. Every close ends in QDialog::finished, on which the
// window ends a search still running. The dialog only shows the search's
// state; it neither starts nor stops it.
class TLanSearchForm : public QDialog
{
    Q_OBJECT
public:
    TLanSearchForm(const LanSearch &search, QWidget *parent);

    QLabel *lbStatus;
    QProgressBar *progBar;
    QTreeWidget *lvServers;
    QPushButton *btApply;
    QPushButton *btCancel;

    // Empties the list for a search that has just started and shows the
    // dialog in front.
    void ShowSearch();

    static QString noServerText();

signals:
    void Chosen(const QString &address);

private:
    void serverFound(int row);
    void progressed();
    void searchFinished();
    void apply();

    const LanSearch &m_search;
    bool m_topChosen = true; // no pick of the player's yet: the top row is chosen
};

} // namespace keelstart
