#include "progbar.h"

#include "application.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>

namespace keelstart {

TsrvTestForm *srvTestForm = nullptr;

TsrvTestForm::TsrvTestForm(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setWindowTitle(QStringLiteral("Anno 1503 Server Test"));
    setFont(WindowFont());
    setFixedSize(265, 90);
    move(359, 198);
    // The test shows and hides it; it never keeps the application running.
    setAttribute(Qt::WA_QuitOnClose, false);

    Label1 = new QLabel(QStringLiteral("Die Verbindung zum Server wird getestet..."), this);
    Label1->move(24, 16);
    Label1->adjustSize(); // labels size themselves to their caption
    progBar = new QProgressBar(this);
    progBar->setGeometry(24, 40, 209, 16);
    progBar->setRange(0, 7);
    progBar->setValue(0);
    progBar->setTextVisible(false);
    // The caption above the bar names it for assistive tools.
    Label1->setBuddy(progBar);
}

void TsrvTestForm::startProgress()
{
    progBar->setValue(1);
}

void TsrvTestForm::stepProgress()
{
    progBar->setValue(progBar->value() + 1);
}

void TsrvTestForm::keyPressEvent(QKeyEvent *event)
{
    // Escape would close a dialog; this one is closed only by the test.
    if (event->key() == Qt::Key_Escape)
        return;
    QDialog::keyPressEvent(event);
}

void TsrvTestForm::closeEvent(QCloseEvent *event)
{
    event->ignore();
}

} // namespace keelstart
