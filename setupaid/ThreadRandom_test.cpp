#include "ThreadRandom.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

std::vector<int> draw(int count)
{
    std::vector<int> values;
    for (int i = 0; i < count; ++i)
        values.push_back(setupaid::ThreadRandom::next());
    return values;
}

TEST(ThreadRandom, FollowsTheWindowsRuntimeSequence)
{
    setupaid::ThreadRandom::seed(1);
    EXPECT_EQ(draw(5), (std::vector<int>{41, 18467, 6334, 26500, 19169}));
}

TEST(ThreadRandom, StaysWithinRangeForAnyState)
{
    // The top state bit must not leak into the value.
    setupaid::ThreadRandom::seed(0xffffffffu);
    for (int v : draw(100000)) {
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
    }
}

TEST(ThreadRandom, EachThreadHasItsOwnGenerator)
{
    // Two threads drawing at the same time from the same seed see the same
    // sequence: neither consumes values of the other.
    const std::vector<int> expected = [] {
        setupaid::ThreadRandom::seed(7);
        return draw(20000);
    }();
    std::vector<int> a, b;
    std::thread first([&] {
        setupaid::ThreadRandom::seed(7);
        a = draw(20000);
    });
    std::thread second([&] {
        setupaid::ThreadRandom::seed(7);
        b = draw(20000);
    });
    first.join();
    second.join();
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
}

} // namespace
