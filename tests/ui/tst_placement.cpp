// Where the window goes on the screen: its designed place where it fits,
// else moved just enough into the screen's usable area, never with its
// top-left corner outside it. The sizes are the window's at the scale
// factors of the rows (391 x 452 logical pixels, as Qt reports them) and the
// screens' logical sizes at those factors, as Qt rounds them.

#include "ui/placement.h"

#include <QtTest>

using keelstart::placeOnScreen;
using keelstart::screenHolding;

class TestPlacement : public QObject
{
    Q_OBJECT

private slots:
    void placeOnScreen_data();
    void placeOnScreen();
    void screenHolding_data();
    void screenHolding();
};

namespace {

const QPoint DESIGNED(325, 204);
const QSize WINDOW(391, 452);
const QSize FRAMED(391 + 2 * 4, 452 + 4 + 28); // a window manager's border and title bar

} // namespace

void TestPlacement::placeOnScreen_data()
{
    QTest::addColumn<QRect>("frame");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QPoint>("expected");

    // Fits whole: the designed place, also where the window ends on the
    // area's very last row and column.
    QTest::newRow("1024 x 768") << QRect(DESIGNED, WINDOW) << QRect(0, 0, 1024, 768) << 1.0 << DESIGNED;
    QTest::newRow("1024 x 768, framed") << QRect(DESIGNED, FRAMED) << QRect(0, 0, 1024, 768) << 1.0 << DESIGNED;
    QTest::newRow("1920 x 1080 at 1.25") << QRect(DESIGNED, WINDOW) << QRect(0, 0, 1536, 864) << 1.25 << DESIGNED;
    QTest::newRow("flush with the bottom right corner")
        << QRect(QPoint(1024 - 391, 768 - 452), WINDOW) << QRect(0, 0, 1024, 768) << 1.0 << QPoint(633, 316);
    QTest::newRow("exactly as large as the area") << QRect(QPoint(0, 0), WINDOW) << QRect(0, 0, 391, 452) << 1.0
                                                  << QPoint(0, 0);

    // Too low or too far right: moved up or left just enough; with a
    // fractional scale one pixel more, against rounding.
    QTest::newRow("1366 x 768 at 1.25") << QRect(DESIGNED, WINDOW) << QRect(0, 0, 1093, 614) << 1.25
                                        << QPoint(325, 614 - 1 - 452);
    QTest::newRow("1024 x 768 at 1.5") << QRect(DESIGNED, WINDOW) << QRect(0, 0, 683, 512) << 1.5
                                       << QPoint(683 - 1 - 391, 512 - 1 - 452);
    QTest::newRow("1600 x 1200 at 2") << QRect(DESIGNED, WINDOW) << QRect(0, 0, 800, 600) << 2.0
                                      << QPoint(325, 600 - 452);
    QTest::newRow("1366 x 768 at 1.25, framed, a panel below")
        << QRect(DESIGNED, FRAMED) << QRect(0, 0, 1093, 614 - 32) << 1.25 << QPoint(325, 614 - 32 - 1 - 484);

    // Above or left of the area (a panel at the top, a second screen to the
    // left of the primary one): moved down or right into it.
    QTest::newRow("under a top panel") << QRect(QPoint(325, 10), WINDOW) << QRect(0, 27, 1024, 741) << 1.0
                                       << QPoint(325, 27);
    QTest::newRow("area to the right") << QRect(DESIGNED, WINDOW) << QRect(1024, 0, 1280, 1024) << 1.0
                                       << QPoint(1024, 204);
    QTest::newRow("area to the left, negative") << QRect(DESIGNED, WINDOW) << QRect(-1280, 0, 1280, 1024) << 1.0
                                                << QPoint(-391, 204);

    // Larger than the area: centred, held at the top and left edges.
    QTest::newRow("taller than the area") << QRect(DESIGNED, WINDOW) << QRect(0, 0, 1024, 400) << 1.0
                                          << QPoint(325, 0);
    QTest::newRow("wider and taller, a panel at the top")
        << QRect(DESIGNED, WINDOW) << QRect(0, 27, 300, 400) << 1.0 << QPoint(0, 27);
    QTest::newRow("three times on 1024 x 768") << QRect(DESIGNED, WINDOW) << QRect(0, 0, 341, 256) << 3.0
                                               << QPoint(0, 0);

    // No usable area known: the place as it is.
    QTest::newRow("empty area") << QRect(DESIGNED, WINDOW) << QRect() << 1.0 << DESIGNED;
}

void TestPlacement::placeOnScreen()
{
    QFETCH(QRect, frame);
    QFETCH(QRect, available);
    QFETCH(qreal, ratio);
    QFETCH(QPoint, expected);
    const QPoint got = keelstart::placeOnScreen(frame, available, ratio);
    QCOMPARE(got, expected);
    // Wherever it fits, the whole frame lies inside the area.
    if (!available.isEmpty() && frame.width() <= available.width() && frame.height() <= available.height())
        QVERIFY(available.contains(QRect(got, frame.size())));
}

void TestPlacement::screenHolding_data()
{
    QTest::addColumn<QRect>("frame");
    QTest::addColumn<QList<QRect>>("screens");
    QTest::addColumn<int>("expected");

    const QList<QRect> two{QRect(0, 0, 1024, 768), QRect(1024, 0, 1920, 1080)};
    QTest::newRow("one screen") << QRect(DESIGNED, WINDOW) << QList<QRect>{QRect(0, 0, 1366, 768)} << 0;
    QTest::newRow("on the first of two") << QRect(DESIGNED, WINDOW) << two << 0;
    QTest::newRow("mostly on the second") << QRect(QPoint(900, 100), WINDOW) << two << 1;
    QTest::newRow("mostly on the first") << QRect(QPoint(800, 100), WINDOW) << two << 0;
    QTest::newRow("on none: the primary") << QRect(QPoint(5000, 5000), WINDOW) << two << 0;
    QTest::newRow("on none, the other order: the first listed") << QRect(QPoint(-5000, 0), WINDOW)
                                                    << QList<QRect>{two[1], two[0]} << 0;
    QTest::newRow("no screens") << QRect(DESIGNED, WINDOW) << QList<QRect>() << -1;
}

void TestPlacement::screenHolding()
{
    QFETCH(QRect, frame);
    QFETCH(QList<QRect>, screens);
    QFETCH(int, expected);
    QCOMPARE(keelstart::screenHolding(frame, screens), expected);
}

QTEST_APPLESS_MAIN(TestPlacement)
#include "tst_placement.moc"
