/*
 * Drives a window with a settable clock, so bucket changes and expiry happen at exact seconds
 * without waiting. The tests cover samples sharing a period, gaps between periods, expiry of an
 * idle window and rejected constructor arguments. The last test also uses the default clock once.
 */
#include "VMovingWindow.h"

#include "VException.h"

#include <gtest/gtest.h>

namespace {

// A window over a clock the test sets.
struct Window
{
    // Must be declared before the window, whose constructor already reads it through the clock.
    qint64 now = 1000;
    VMovingWindow window;
    // The clock holds this object's address, so a Window must stay where it was built.
    Window(int n, long d) : window(n, d, [this] { return now; }) {}
};

TEST(VMovingWindowTest, SamplesFallIntoBucketsOfTheirPeriod)
{
    Window w(3, 10);
    w.window << 1 << 2;
    w.now += 9;
    w.window << 4;
    EXPECT_DOUBLE_EQ(w.window.total(), 7) << "one period, one bucket";
    EXPECT_DOUBLE_EQ(w.window.total(1), 7);

    // Four periods: only the newest three buckets stay.
    for (const double sample : {10.0, 100.0, 1000.0}) {
        w.now += 10;
        w.window << sample;
    }
    // 10 + 100 + 1000; the fourth bucket pushed out the first one with its 7.
    EXPECT_DOUBLE_EQ(w.window.total(), 1110);
    EXPECT_DOUBLE_EQ(w.window.total(1), 1000);
    EXPECT_DOUBLE_EQ(w.window.total(2), 1100);
    EXPECT_DOUBLE_EQ(w.window.average(), 370);
    EXPECT_DOUBLE_EQ(w.window.average(2), 550) << "the newest 2 buckets over 2";
    EXPECT_DOUBLE_EQ(w.window.average(5), 1110.0 / 5);
}

TEST(VMovingWindowTest, PeriodsWithoutSamplesCountAsEmpty)
{
    Window w(4, 5);
    w.window << 1;
    w.now += 15; // periods 1 and 2 stay empty
    w.window << 8;
    EXPECT_DOUBLE_EQ(w.window.total(3), 8) << "periods 1 to 3";
    EXPECT_DOUBLE_EQ(w.window.total(4), 9);
    EXPECT_DOUBLE_EQ(w.window.average(), 9.0 / 4);
}

TEST(VMovingWindowTest, AnIdleWindowEmptiesAndCopiesAreIndependent)
{
    Window w(3, 10);
    w.window << 5;
    VMovingWindow copy = w.window;
    w.now += 29;
    EXPECT_DOUBLE_EQ(w.window.total(), 5) << "created 29 s ago, within 3 x 10 s";
    // At 1031 the limit is 1031 - 30 = 1001, so the bucket created at 1000 goes.
    w.now += 2;
    EXPECT_DOUBLE_EQ(w.window.total(), 0);
    EXPECT_DOUBLE_EQ(w.window.average(), 0);
    w.window << 2;
    EXPECT_DOUBLE_EQ(w.window.total(), 2);
    w.window.printList();
    EXPECT_DOUBLE_EQ(copy.total(), 0) << "the copy reads the same clock";
}

TEST(VMovingWindowTest, ImpossibleShapesAreRefused)
{
    const std::pair<int, long> shapes[] = {{3, 0}, {3, -1}, {0, 10}, {-2, 10}, {3, 1L << 40}};
    for (const auto& [n, d] : shapes)
        EXPECT_THROW(VMovingWindow(n, d), VException) << n << " x " << d;
    VMovingWindow real(2, 1);
    real << 3;
    EXPECT_DOUBLE_EQ(real.total(), 3) << "on the monotonic clock";
}

} // namespace
