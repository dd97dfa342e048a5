#include "placement.h"

#include <algorithm>
#include <cmath>

namespace keelstart {

namespace {

// One axis: the window from `start`, `length` long, in the area from
// `areaStart`, `areaLength` long.
int placeAlong(int start, int length, int areaStart, int areaLength)
{
    if (length > areaLength) {
        const int centred = areaStart + (areaLength - length) / 2;
        return std::max(centred, areaStart);
    }
    return std::clamp(start, areaStart, areaStart + areaLength - length);
}

} // namespace

QPoint placeOnScreen(const QRect &frame, const QRect &available, qreal devicePixelRatio)
{
    if (available.isEmpty())
        return frame.topLeft();
    const bool fractional = std::abs(devicePixelRatio - std::round(devicePixelRatio)) > 1e-9;
    const int margin = fractional ? 1 : 0;
    const int width = std::max(available.width() - margin, 1);
    const int height = std::max(available.height() - margin, 1);
    return {placeAlong(frame.x(), frame.width(), available.x(), width),
            placeAlong(frame.y(), frame.height(), available.y(), height)};
}

int screenHolding(const QRect &frame, const QList<QRect> &screens)
{
    if (screens.isEmpty())
        return -1;
    int best = 0;
    qint64 bestArea = 0;
    for (int i = 0; i < screens.size(); ++i) {
        const QRect common = screens.at(i).intersected(frame);
        const qint64 area = common.isEmpty() ? 0 : qint64(common.width()) * common.height();
        if (area > bestArea) {
            best = i;
            bestArea = area;
        }
    }
    return best;
}

} // namespace keelstart
