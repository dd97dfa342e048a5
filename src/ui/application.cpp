#include "application.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace keelstart {

void InitApplication(QApplication &app)
{
    // The name, not the display name: Qt appends a display name to every
    // window caption on some desktops.
    QApplication::setApplicationName(QStringLiteral("Keelstart"));
    app.setWindowIcon(ApplicationIcon());
}

QFont WindowFont()
{
    QFont font(QStringLiteral("DejaVu Sans Condensed"));
    font.setPixelSize(11);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QIcon ApplicationIcon()
{
    // A keel under sail on the sea, drawn rather than shipped as a file.
    QPixmap pixmap(50, 45);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 45);
    sky.setColorAt(0, QColor(120, 170, 230));
    sky.setColorAt(1, QColor(200, 225, 250));
    p.fillRect(0, 0, 50, 32, sky);
    p.fillRect(0, 32, 50, 13, QColor(30, 80, 150));
    QPainterPath hull;
    hull.moveTo(7, 30);
    hull.lineTo(43, 30);
    hull.lineTo(37, 38);
    hull.lineTo(13, 38);
    hull.closeSubpath();
    p.fillPath(hull, QColor(110, 60, 25));
    p.fillRect(24, 6, 2, 24, QColor(80, 45, 20));
    QPainterPath sail;
    sail.moveTo(27, 7);
    sail.quadTo(40, 16, 27, 27);
    sail.closeSubpath();
    p.fillPath(sail, QColor(250, 245, 230));
    QPainterPath jib;
    jib.moveTo(23, 9);
    jib.lineTo(23, 27);
    jib.lineTo(11, 27);
    jib.closeSubpath();
    p.fillPath(jib, QColor(235, 225, 200));
    p.end();
    return QIcon(pixmap);
}

} // namespace keelstart
