#pragma once

class QWidget;

namespace keelstart {

class GameStart;

// Waits for a pending game start without freezing `window`. The window stays
// painted and takes no input, with the hourglass; events go on being handled
// in a loop of their own, as in a modal box, with the start's pipes among
// them, so the window paints and assistive tools get their answers at once
// (the window's own timers are idle: Start runs only with both disarmed).
// Once the start has taken GameStart::kStillStartingMs, a small box says that
// Wine is still starting and offers "Abbrechen", which cancels the start (so
// do Escape and its close button); assistive tools get it as an alert. A close request for `window` meanwhile
// cancels the start too, and the window then closes once the caller has
// returned to the event loop. Returns when the start is finished; then the
// window is as before.
void WaitForStart(QWidget *window, GameStart &start);

} // namespace keelstart
