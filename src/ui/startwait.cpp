#include "startwait.h"

#include "dialogs.h"

#include "platform/wine/gamestart.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QTimer>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <algorithm>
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

// Assistive tools get the box that says Wine is still starting as an alert.
QAccessibleInterface *alertFactory(const QString &, QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    if (widget && widget->isWindow() && widget->objectName() == u"keelstart-still-starting")
        return new QAccessibleWidget(widget, QAccessible::AlertMessage);
    return nullptr;
}

void InstallAlertAccessible()
{
    static const bool installed = [] {
        QAccessible::installFactory(alertFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

// The box that says Wine is still starting, with the way out. It has no
// parent, since the waiting window is disabled and would take it along; it
// stays above that window and in its middle.
class StillStartingBox : public QDialog
{
public:
    StillStartingBox(QWidget *window, GameStart &start) : QDialog(nullptr), m_start(start)
    {
        // An alert for assistive tools, which they speak when it appears; so
        // named before anything asks for its accessible form.
        InstallAlertAccessible();
        setObjectName(QStringLiteral("keelstart-still-starting"));
        setWindowTitle(ApplicationTitle());
        // Not modal: Qt keeps a close request from the window manager away
        // from a window that a modal box blocks, and that request must cancel
        // too. The window takes no input meanwhile (InputBlock).
        auto *text = new QLabel(QStringLiteral("Wine startet das Spiel noch. Der erste Start in einem neuen "
                                               "Wine-Pr\u00e4fix dauert oft zehn Sekunden und l\u00e4nger."),
                                this);
        text->setWordWrap(true);
        setAccessibleDescription(text->text());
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

// Keeps the user's input away from `window` and everything in it while it
// lives (the close request is CloseToCancel's), so that nothing there is
// used while a start is pending.
class InputBlock : public QObject
{
public:
    explicit InputBlock(QWidget *window) : m_window(window) { qApp->installEventFilter(this); }
    ~InputBlock() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::InputMethod: {
            auto *widget = qobject_cast<QWidget *>(watched);
            return widget && widget->window() == m_window;
        }
        default:
            return false;
        }
    }

private:
    QWidget *m_window;
};

} // namespace

void WaitForStart(QWidget *window, GameStart &start)
{
    const Qt::CursorShape cursorBefore = ScreenCursor();
    SetScreenCursor(Qt::WaitCursor);
    // The window takes no input meanwhile, but stays enabled: disabling it
    // would change the state of each of its controls, which a screen reader
    // reads out one by one before anything else.
    InputBlock block(window);
    CloseToCancel closeToCancel(start);
    window->installEventFilter(&closeToCancel);

    // Nothing polls: the start's pipes and the helper's end are events of
    // this loop, which meanwhile answers the desktop and assistive tools.
    QEventLoop loop;
    start.watchEvents([&loop] { loop.quit(); });
    std::unique_ptr<StillStartingBox> box;
    QTimer boxTimer;
    boxTimer.setSingleShot(true);
    boxTimer.setTimerType(Qt::PreciseTimer); // a coarse one may come 5 % early
    QObject::connect(&boxTimer, &QTimer::timeout, &loop, [&] {
        if (start.finished())
            return;
        box = std::make_unique<StillStartingBox>(window, start);
        SetScreenCursor(Qt::BusyCursor); // still busy, but the box takes clicks
        box->show();
        box->activateWindow();
        // Spoken at once, as an alert.
        QAccessibleEvent alert(box.get(), QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    });
    boxTimer.start(int(std::max<qint64>(0, GameStart::kStillStartingMs - start.elapsedMs())));
    if (!start.finished())
        loop.exec();

    boxTimer.stop();
    box.reset();
    window->removeEventFilter(&closeToCancel);
    SetScreenCursor(cursorBefore);
    if (closeToCancel.closeRequested())
        QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
}

} // namespace keelstart
