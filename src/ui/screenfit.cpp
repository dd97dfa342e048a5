#include "screenfit.h"

#include "placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace keelstart {

ScreenFit::ScreenFit(QWidget *window, QPoint designed) : QObject(window), m_window(window), m_designed(designed)
{
    window->move(designed);
    window->installEventFilter(this);
}

QMargins ScreenFit::frameMargins() const
{
    const QRect frame = m_window->frameGeometry(), inner = m_window->geometry();
    return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
            frame.bottom() - inner.bottom()};
}

void ScreenFit::place()
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return;
    m_placedWith = frameMargins();
    m_placed = true;
    const QRect frame(m_designed, m_window->frameGeometry().size());
    QList<QRect> geometries;
    for (const QScreen *screen : screens)
        geometries.append(screen->geometry());
    const QScreen *screen = screens.at(screenHolding(frame, geometries));
    // move() places the frame's top-left corner, as the designed place means.
    m_window->move(placeOnScreen(frame, screen->availableGeometry(), screen->devicePixelRatio()));
}

bool ScreenFit::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window) {
        switch (event->type()) {
        case QEvent::Show:
            if (!m_placed)
                place();
            break;
        case QEvent::Move:
        case QEvent::Resize:
            // The window manager has put its frame around the window (or
            // changed it): placed anew for the frame's real size.
            if (m_placed && m_window->isVisible() && frameMargins() != m_placedWith)
                place();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace keelstart
