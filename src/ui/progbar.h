#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;

namespace keelstart {

// The server-test dialog: shown, never modal, while a test runs; no button
// and no title-bar controls to close it.
class TsrvTestForm : public QDialog
{
    Q_OBJECT
public:
    explicit TsrvTestForm(QWidget *parent = nullptr);

    // The bar's position: 1 when a test starts (its first query), one up at
    // each tick; 7, the bar full, at the sixth tick of an unanswered test.
    void startProgress();
    void stepProgress();

    QLabel *Label1;
    QProgressBar *progBar;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
};

extern TsrvTestForm *srvTestForm;

} // namespace keelstart
