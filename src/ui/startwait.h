#pragma once

class QWidget;

namespace keelstart {

class GameStart;

// Waits for a pending game start without freezing `window`: it stays painted
// but disabled, the hourglass shows, and no handler runs meanwhile (input,
// timers, sockets and the action updates all wait; a close request is
// refused). On Windows the process creation blocks the message loop for a
// moment; under Wine the first start in a new prefix takes ten seconds and
// more, and a window that does not paint looks hung.
void WaitForStart(QWidget *window, GameStart &start);

} // namespace keelstart
