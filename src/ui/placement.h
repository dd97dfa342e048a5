#pragma once

// Where the window goes on the screen. It has a designed place and a fixed
// size, and both scale with the screen's scale factor, so on a small screen
// with large text (1366 x 768 at 1.25, 1024 x 768 at 1.5) a window at its
// designed place would reach past the screen's bottom edge, and Start with
// it. Pure functions of window geometry and screen areas, in the desktop's
// logical pixels, so that they are tested with a table; the window applies
// them (src/ui/screenfit.h).

#include <QList>
#include <QPoint>
#include <QRect>

namespace keelstart {

// The top-left corner for a window whose frame (title bar and border
// included) would lie at `frame`, on a screen whose usable area (the screen
// without its panels) is `available`:
//   - where the whole frame lies inside the area, its own place;
//   - otherwise, along each axis on which it fits, moved just enough to lie
//     inside the area;
//   - along an axis on which it is larger than the area, centred on the area
//     but never past the area's top or left edge, so that its top-left
//     corner (title bar, system menu, close button) stays reachable: in
//     effect at that edge, the rest reaching past the other one.
// `devicePixelRatio` is the screen's scale factor. With a fractional one
// (1.25, 1.5) Qt rounds both the screen's logical size and the window's size
// on the screen to whole pixels, up as well as down, so a window moved flush
// against the right or bottom edge in logical pixels could end one device
// pixel past it; there the area counts one logical pixel smaller at its
// right and bottom edges.
QPoint placeOnScreen(const QRect &frame, const QRect &available, qreal devicePixelRatio = 1.0);

// Which of `screens` (their geometries) holds the frame: the one that has
// the largest part of it; the first (the primary screen, as Qt lists them)
// where none has any. -1 when there are no screens.
int screenHolding(const QRect &frame, const QList<QRect> &screens);

} // namespace keelstart
