#pragma once

#include <QMargins>
#include <QObject>
#include <QPoint>

class QWidget;

namespace keelstart {

// Keeps a top-level window with a designed place on its screen: puts it at
// `designed` where it fits there whole, otherwise where placeOnScreen()
// says, on the screen that holds the designed place. Applied as the window
// is shown, and again whenever the window manager's frame around it turns
// out other than when it was last placed (a frame is known only once the
// window is on the screen). A move of the player's own is left alone.
class ScreenFit : public QObject
{
public:
    ScreenFit(QWidget *window, QPoint designed);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();
    QMargins frameMargins() const;

    QWidget *m_window;
    QPoint m_designed;
    QMargins m_placedWith; // the frame's margins at the last placing
    bool m_placed = false;
};

} // namespace keelstart
