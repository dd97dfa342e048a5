#pragma once

#include <QTimer>
#include <QTimerEvent>

namespace keelstart {

// A timer with the free integer every component of the class library carries.
// Armed is isActive().
//
// Its ticks keep their interval: Qt's default coarse timers may move a tick
// by up to 5 % of the interval, early too, so this one is precise. And a
// repeating tick counts its interval from the end of the previous tick's
// handler, not from when that tick was due: two handlers then never run less
// than one interval apart, even when one of them was late.
class TTimer : public QTimer
{
    Q_OBJECT
public:
    explicit TTimer(QObject *parent = nullptr) : QTimer(parent) { setTimerType(Qt::PreciseTimer); }
    int Tag = 0;

protected:
    void timerEvent(QTimerEvent *event) override
    {
        const bool tick = event->timerId() == timerId();
        QTimer::timerEvent(event); // the handlers run here
        if (tick && isActive() && !isSingleShot())
            start();
    }
};

} // namespace keelstart
