#pragma once

#include <QTimer>

namespace keelstart {

// A timer with the free integer every component of the class library carries.
// Armed is isActive().
class TTimer : public QTimer
{
    Q_OBJECT
public:
    using QTimer::QTimer;
    int Tag = 0;
};

} // namespace keelstart
