#include "startwait.h"

#include "dialogs.h"

#include "platform/processstart.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace keelstart {

namespace {

class CloseRefusal : public QObject
{
protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() != QEvent::Close)
            return false;
        event->ignore();
        return true;
    }
};

} // namespace

void WaitForStart(QWidget *window, GameStart &start)
{
    const Qt::CursorShape cursorBefore = ScreenCursor();
    const bool enabledBefore = window->isEnabled();
    SetScreenCursor(Qt::WaitCursor);
    window->setEnabled(false); // the action list skips a disabled window
    CloseRefusal refusal;
    window->installEventFilter(&refusal);

    // Only posted events (paint requests among them) and the window system's
    // own (exposure, the cursor) are handled. Without WaitForMoreEvents the
    // loop never announces that it is about to block, so no action update
    // runs either.
    start.wait([] {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers
                                        | QEventLoop::X11ExcludeTimers);
    });

    window->removeEventFilter(&refusal);
    window->setEnabled(enabledBefore);
    SetScreenCursor(cursorBefore);
}

} // namespace keelstart
