#pragma once

class QWidget;

namespace keelstart {

class GameStart;

// Waits for a pending game start without freezing `window`. The window stays
// painted but disabled, with the hourglass; events go on being handled, as
// in a modal box, so the window paints and assistive tools get their answers
// (the window's own timers are idle: Start runs only with both disarmed).
// Once the start has taken GameStart::kStillStartingMs, a small box says that
// Wine is still starting and offers "Abbrechen", which cancels the start (so
// do Escape and its close button). A close request for `window` meanwhile
// cancels the start too, and the window then closes once the caller has
// returned to the event loop. Returns when the start is finished; then the
// window is as before.
void WaitForStart(QWidget *window, GameStart &start);

} // namespace keelstart
