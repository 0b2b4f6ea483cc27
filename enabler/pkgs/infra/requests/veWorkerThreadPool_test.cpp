/*
 * Tests the worker pool with fake requests that block until the test lets them end, so the test
 * and not timing decides which requests run and which stay queued. Each fake enters its id on a
 * board shared with the test, wakes whoever waits there and sleeps on the same condition variable.
 * The last test hands such requests straight to the request processor instead.
 */
#include "veRecordingResponseHandler.h"
#include "veRequestDataApache.h"
#include "veRequestProcessor.h"
#include "veWorkerThreadPool.h"

#include "veRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

// Shared by the fake requests of one test.
struct Board
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> started;
    int running = 0;
    int mostAtOnce = 0;
    bool release = false;        // every request may end
    std::vector<int> released;   // these requests may end
};

class FakeRequest : public veRequest
{
public:
    FakeRequest(Board& board, int id) : m_board(board) { m_data.setRequestId(id); }

    int execute() override
    {
        std::unique_lock<std::mutex> guard(m_board.lock);
        m_board.started.push_back(m_data.requestId());
        m_board.mostAtOnce = std::max(m_board.mostAtOnce, ++m_board.running);
        m_board.changed.notify_all();
        // The wait gives up the mutex, so another worker can enter its id meanwhile, and holds it
        // again on return, as the decrement below needs.
        m_board.changed.wait(guard, [this] {
            return m_board.release || std::count(m_board.released.begin(), m_board.released.end(),
                                                 m_data.requestId()) > 0;
        });
        --m_board.running;
        m_board.changed.notify_all();
        return 200;
    }
    veRequestData& requestData() override { return m_data; }

private:
    Board& m_board;
    veRequestDataApache m_data;
};

TEST(veWorkerThreadPoolTest, TwoWorkersRunFiveRequestsInQueueOrder)
{
    Board board;
    veWorkerThreadPool pool(2);
    ASSERT_TRUE(pool.start());
    for (int id = 1; id <= 5; ++id)
        pool.addRequest(new FakeRequest(board, id));
    std::unique_lock<std::mutex> guard(board.lock);
    auto startedCount = [&](size_t count) {
        return board.changed.wait_for(guard, std::chrono::seconds(60), [&] { return board.started.size() == count; });
    };
    ASSERT_TRUE(startedCount(2));
    EXPECT_EQ(board.running, 2);
    // Each time one request ends, the worker it frees takes the next one in
    // queue order while the other worker stays busy.
    std::vector<int> order(board.started.begin(), board.started.end());
    for (size_t next = 3; next <= 5; ++next) {
        // Releases the requests in the order they started: next = 3 frees order[0], next = 5 frees
        // order[2], the request appended two rounds earlier.
        board.released.push_back(order[next - 3]);
        board.changed.notify_all();
        ASSERT_TRUE(startedCount(next));
        order.push_back(board.started.back());
    }
    // Two workers race to the board, so the first two ids may be 1, 2 or 2, 1; only the order from
    // the third on is fixed.
    EXPECT_EQ(std::vector<int>(order.begin() + 2, order.end()), (std::vector<int>{3, 4, 5}));
    board.release = true;
    board.changed.notify_all();
    // All five have started by now, so none running means all have ended and mostAtOnce can no
    // longer change.
    ASSERT_TRUE(board.changed.wait_for(guard, std::chrono::seconds(60), [&] { return board.running == 0; }));
    guard.unlock();
    EXPECT_EQ(board.mostAtOnce, 2);
    EXPECT_TRUE(pool.stopAndWait(60000, nullptr));
}

TEST(veWorkerThreadPoolTest, StoppingAnswersQueuedRequestsWith503)
{
    Board board;
    veRecordingResponseHandler handler;
    veWorkerThreadPool pool(1);
    ASSERT_TRUE(pool.start());
    pool.addRequest(new FakeRequest(board, 1));
    {
        std::unique_lock<std::mutex> guard(board.lock);
        ASSERT_TRUE(board.changed.wait_for(guard, std::chrono::seconds(60), [&] { return board.running == 1; }));
    }
    pool.addRequest(new FakeRequest(board, 2));
    pool.addRequest(new FakeRequest(board, 3));
    // The stop comes before request 1 may end; the other way round the freed worker could go on to
    // execute request 2.
    pool.stop();
    {
        std::lock_guard<std::mutex> guard(board.lock);
        board.release = true;
    }
    board.changed.notify_all();
    EXPECT_TRUE(pool.stopAndWait(60000, &handler));
    // Request 1 is absent because it was executed, and a fake request tells the handler nothing
    // itself.
    EXPECT_EQ(handler.finished, (std::vector<std::pair<int, int>>{{2, 503}, {3, 503}}));
}

TEST(veWorkerThreadPoolTest, CountBelowOneRefusesToStart)
{
    for (int count : {0, -3}) {
        veWorkerThreadPool pool(count);
        EXPECT_FALSE(pool.start()) << count;
    }
}

TEST(veRequestProcessorTest, RequestWithoutPoolIsNotQueued)
{
    Board board;
    // The second process() call returns the 200 of execute(), so it waits for the request to end;
    // without this the test would block for good.
    board.release = true;
    EXPECT_EQ(veRequestProcessor::instance().process(new FakeRequest(board, 7), true), 500);
    EXPECT_TRUE(board.started.empty());
    EXPECT_EQ(veRequestProcessor::instance().process(new FakeRequest(board, 8), false), 200);
    EXPECT_EQ(board.started, std::vector<int>{8});
}

} // namespace
