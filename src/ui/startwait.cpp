#include "startwait.h"

#include "dialogs.h"

#include "platform/processstart.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <memory>

namespace keelstart {

namespace {

// Turns a close request for the waiting window into a cancelled start; the
// close itself is made again once the start has ended.
class CloseToCancel : public QObject
{
public:
    explicit CloseToCancel(GameStart &start) : m_start(start) {}
    bool closeRequested() const { return m_closeRequested; }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() != QEvent::Close)
            return false;
        event->ignore();
        m_closeRequested = true;
        m_start.cancel();
        return true;
    }

private:
    GameStart &m_start;
    bool m_closeRequested = false;
};

// The box that says Wine is still starting, with the way out. It has no
// parent, since the waiting window is disabled and would take it along; it
// stays above that window and in its middle.
class StillStartingBox : public QDialog
{
public:
    StillStartingBox(QWidget *window, GameStart &start) : QDialog(nullptr), m_start(start)
    {
        setWindowTitle(ApplicationTitle());
        // Not modal: Qt keeps a close request from the window manager away
        // from a window that a modal box blocks, and that request must cancel
        // too. The window is disabled, which keeps its input away.
        auto *text = new QLabel(QStringLiteral("Wine startet das Spiel noch. Der erste Start in einem neuen "
                                               "Wine-Pr\u00e4fix dauert oft zehn Sekunden und l\u00e4nger."),
                                this);
        text->setWordWrap(true);
        auto *cancel = new QPushButton(QStringLiteral("Abbrechen"), this);
        cancel->setAutoDefault(true);
        cancel->setDefault(true);
        auto *layout = new QVBoxLayout(this);
        layout->addWidget(text);
        layout->addWidget(cancel, 0, Qt::AlignHCenter);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        setFixedWidth(300);
        adjustSize();
        winId();
        if (window->windowHandle())
            windowHandle()->setTransientParent(window->windowHandle());
        const QRect frame = window->frameGeometry();
        move(frame.center() - rect().center());
    }

    // Escape, the close button and "Abbrechen" all end here.
    void reject() override
    {
        m_start.cancel();
        QDialog::reject();
    }

private:
    GameStart &m_start;
};

} // namespace

void WaitForStart(QWidget *window, GameStart &start)
{
    const Qt::CursorShape cursorBefore = ScreenCursor();
    const bool enabledBefore = window->isEnabled();
    SetScreenCursor(Qt::WaitCursor);
    window->setEnabled(false); // no input; the action list skips a disabled window
    CloseToCancel closeToCancel(start);
    window->installEventFilter(&closeToCancel);

    std::unique_ptr<StillStartingBox> box;
    start.wait([&] {
        if (!box && start.stillStarting()) {
            box = std::make_unique<StillStartingBox>(window, start);
            SetScreenCursor(Qt::BusyCursor); // still busy, but the box takes clicks
            box->show();
            box->activateWindow();
        }
        // Everything, as a modal box's loop does. Without WaitForMoreEvents the
        // loop never announces that it is about to block, so no action update
        // runs either.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    });

    box.reset();
    window->removeEventFilter(&closeToCancel);
    window->setEnabled(enabledBefore);
    SetScreenCursor(cursorBefore);
    if (closeToCancel.closeRequested())
        QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
}

} // namespace keelstart
