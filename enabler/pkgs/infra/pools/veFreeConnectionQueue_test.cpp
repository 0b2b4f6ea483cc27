// The free-connection line: arrivals and returns in a table, played by
// threads that each wait for one connection.
#include "veFreeConnectionQueue.h"

#include "veFakeConnection.h"
#include "veManualClock.h"

#include "vexoTestPrint.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace {

veConnectionRef connectionNamed(const QByteArray& name)
{
    return std::make_shared<veFakeConnection>(name);
}

// Waits until `count` requests wait in the line.
void waitForWaiters(const veFreeConnectionQueue& queue, int count)
{
    queue.awaitWaiters(count, 60000);
    ASSERT_EQ(queue.waiterCount(), count);
}

// Each step either makes a request wait ("+name"), returns a connection
// ("<name") or takes without waiting ("?name" expects that connection,
// "?" expects none). The table gives, per waiting request, the connection
// it must get.
struct LineCase
{
    const char* name;
    std::vector<const char*> steps;
    std::vector<std::pair<const char*, const char*>> expected; // request -> connection
};

const LineCase LineCases[] = {
    {"ReturnsGoToWaitersInArrivalOrder",
     {"+a", "+b", "+c", "<1", "<2", "<3"},
     {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
    {"NewcomerDoesNotOvertakeAWaiter", {"+a", "?", "<1", "?"}, {{"a", "1"}}},
    {"KeptConnectionsGoMostRecentFirst", {"<1", "<2", "?2", "?1", "+a", "?", "<3"}, {{"a", "3"}}},
    {"RequestAfterFreeConnectionsTakesTheNewest", {"<1", "<2", "+a", "+b"}, {{"a", "2"}, {"b", "1"}}},
};

class veFreeConnectionLineTest : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(veFreeConnectionLineTest, ServesInOrder)
{
    const LineCase& c = GetParam();
    veFreeConnectionQueue queue;
    std::vector<std::pair<QByteArray, std::future<veConnectionRef>>> waiting;
    int waiters = 0;
    for (const char* step : c.steps) {
        SCOPED_TRACE(step);
        const QByteArray name(step + 1);
        switch (step[0]) {
        case '+': {
            // A request that finds a kept connection takes it at once;
            // otherwise the line is formed one arrival at a time.
            const bool kept = queue.size() > 0;
            waiting.emplace_back(name, std::async(std::launch::async, [&queue] { return queue.take(600000); }));
            if (kept) {
                waiting.back().second.wait();
            } else {
                waitForWaiters(queue, ++waiters);
            }
            break;
        }
        case '<':
            queue.put(connectionNamed(name));
            if (waiters > 0)
                --waiters;
            break;
        case '?': {
            const veConnectionRef got = queue.tryTake();
            if (name.isEmpty()) {
                EXPECT_EQ(got, nullptr);
            } else {
                EXPECT_TRUE(got && got->name() == name);
            }
            break;
        }
        }
    }
    ASSERT_EQ(waiting.size(), c.expected.size());
    for (size_t i = 0; i < waiting.size(); ++i) {
        EXPECT_EQ(waiting[i].first, QByteArray(c.expected[i].first));
        const veConnectionRef got = waiting[i].second.get();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->name(), QByteArray(c.expected[i].second)) << "request " << c.expected[i].first;
    }
}

INSTANTIATE_TEST_SUITE_P(Line, veFreeConnectionLineTest, ::testing::ValuesIn(LineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(veFreeConnectionQueueTest, TimedOutWaiterLeavesTheLine)
{
    veFreeConnectionQueue queue;
    EXPECT_EQ(queue.take(20), nullptr);
    EXPECT_EQ(queue.waiterCount(), 0);
    // The connection returned afterwards is kept, not handed to the one
    // that gave up.
    queue.put(connectionNamed("1"));
    EXPECT_EQ(queue.size(), 1);
    EXPECT_NE(queue.take(0), nullptr);
}

TEST(veFreeConnectionQueueTest, ClosingAnswersEveryWaiterAtOnce)
{
    veFreeConnectionQueue queue;
    std::vector<std::future<veConnectionRef>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(std::async(std::launch::async, [&queue] { return queue.take(600000); }));
    waitForWaiters(queue, 3);
    queue.close();
    for (auto& waiter : waiting)
        EXPECT_EQ(waiter.get(), nullptr);
    // Later requests do not wait either, even with connections kept.
    queue.put(connectionNamed("1"));
    EXPECT_EQ(queue.take(600000), nullptr);
    EXPECT_EQ(queue.tryTake(), nullptr);
    EXPECT_TRUE(queue.isClosed());
}

TEST(veFreeConnectionQueueTest, IdleTakesOnlyTheLongestKeptOnceItWasKeptLongEnough)
{
    veManualClock clock;
    veFreeConnectionQueue queue(clock);
    queue.put(connectionNamed("old"));
    clock.advanceMs(30);
    queue.put(connectionNamed("new"));
    EXPECT_EQ(queue.takeIdle(3600000), nullptr) << "kept for less than an hour";
    const veConnectionRef old = queue.takeIdle(20);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->name(), "old");
    EXPECT_EQ(queue.size(), 1);

    // Never while a request waits for a connection, nor once closed.
    auto waiter = std::async(std::launch::async, [&queue] { return queue.take(600000); });
    const veConnectionRef handed = waiter.get();
    ASSERT_NE(handed, nullptr) << "the kept one goes to the request";
    std::vector<std::future<veConnectionRef>> waiting;
    waiting.push_back(std::async(std::launch::async, [&queue] { return queue.take(600000); }));
    waitForWaiters(queue, 1);
    EXPECT_EQ(queue.takeIdle(0), nullptr);
    queue.put(handed);
    EXPECT_EQ(waiting[0].get(), handed);
    queue.put(handed);
    queue.close();
    EXPECT_EQ(queue.takeIdle(0), nullptr);
}

} // namespace
