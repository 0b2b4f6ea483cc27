/*
 * Exercises the thread, queue, map and logging helpers through their public calls. The queue and
 * map cases trace small fixed sequences, while the blocking queue is also driven from several
 * threads at once. The thread cases share one order: start, let the body end, wait for it, then
 * close the handle, because the veThread objects live on the test's stack and must outlive their
 * bodies. Long limits such as 60000 ms only bound a hang; short ones such as 50 ms are meant to
 * expire.
 */
#include "veConcurrencyCreator.h"
#include "veException.h"
#include "veFixedMap.h"
#include "veLoggerService.h"
#include "veMapTS.h"
#include "veMessageQueueTSBlock.h"
#include "veThread.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <csignal>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace {

// Four pushes give 0, 1, 2, 3 from front to back. Removing 2 leaves 0, 1, 3, so the back pop
// yields 3 and the two front pops yield 0 and 1.
TEST(veMessageQueueTest, OrderOfPushesAndPops)
{
    veMessageQueueTS<int> queue;
    int item = -1;
    EXPECT_FALSE(queue.popFront(item));
    EXPECT_FALSE(queue.popBack(item));
    EXPECT_EQ(item, -1) << "a failed pop leaves the item unchanged";
    EXPECT_TRUE(queue.isEmpty());

    queue.pushBack(1);
    queue.pushBack(2);
    queue.pushBack(3);
    queue.pushFront(0);
    EXPECT_EQ(queue.size(), 4);

    EXPECT_FALSE(queue.remove(42));
    EXPECT_TRUE(queue.remove(2));
    EXPECT_TRUE(queue.popBack(item));
    EXPECT_EQ(item, 3);
    EXPECT_TRUE(queue.popFront(item));
    EXPECT_EQ(item, 0);
    EXPECT_TRUE(queue.popFront(item));
    EXPECT_EQ(item, 1);
    EXPECT_TRUE(queue.isEmpty());
}

// From 7, 8, 7 one remove(7) must leave 8, 7. Had it taken the last match the first pop would give
// 7, and had it taken both the second pop would fail.
TEST(veMessageQueueTest, RemoveTakesTheFirstEqualItemOnly)
{
    veMessageQueueTS<int> queue;
    for (int value : {7, 8, 7})
        queue.pushBack(value);
    EXPECT_TRUE(queue.remove(7));
    int item = 0;
    ASSERT_TRUE(queue.popFront(item));
    EXPECT_EQ(item, 8);
    ASSERT_TRUE(queue.popFront(item));
    EXPECT_EQ(item, 7);
}

// A limit of 0 has to fail just like a positive one, and the item keeps its 5 through all three
// calls.
TEST(veMessageQueueTSBlockTest, TimedPopOnEmptyQueueTimesOut)
{
    veMessageQueueTSBlock<int> queue;
    int item = 5;
    EXPECT_FALSE(queue.popFront(item, 20));
    EXPECT_FALSE(queue.popFront(item, 1));
    EXPECT_FALSE(queue.popFront(item, 0));
    EXPECT_EQ(item, 5);
}

TEST(veMessageQueueTSBlockTest, PushFromAnotherThreadWakesTimedPop)
{
    veMessageQueueTSBlock<int> queue;
    // The pop's limit is far beyond the test's own time-out: it can only
    // return true if the push woke it.
    std::thread producer([&queue] {
        // The pause makes it likely that the consumer is already waiting when the push comes,
        // which is the case under test.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue.pushBack(42);
    });
    int item = 0;
    EXPECT_TRUE(queue.popFront(item, 600000));
    EXPECT_EQ(item, 42);
    producer.join();
}

// Producer p pushes p * 2000 + 1 to p * 2000 + 2000, so the four ranges join into 1 to 8000
// without gaps or repeats. The expected sum is 8000 * 8001 / 2 = 32004000; a lost or doubled item
// would change it.
TEST(veMessageQueueTSBlockTest, ManyProducersAndConsumersLoseNothing)
{
    veMessageQueueTSBlock<int> queue;
    constexpr int Producers = 4, PerProducer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < Producers; ++p)
        threads.emplace_back([&queue, p] {
            // Odd values go to the back and even ones to the front, so both ends are contended.
            // The calls are made through the base class reference, as by code that knows only that
            // type.
            for (int i = 1; i <= PerProducer; ++i)
                (i % 2 ? static_cast<veMessageQueue<int>&>(queue).pushBack(p * PerProducer + i)
                       : static_cast<veMessageQueue<int>&>(queue).pushFront(p * PerProducer + i));
        });
    for (int c = 0; c < 2; ++c)
        threads.emplace_back([&] {
            int item;
            // The 10 ms limit lets a consumer look at the count again. With an endless wait, the
            // one that misses the last item would block and the join below would hang.
            while (taken.load() < Producers * PerProducer) {
                if (queue.popFront(item, 10)) {
                    sum += item;
                    ++taken;
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    const long n = Producers * PerProducer;
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
    EXPECT_TRUE(queue.isEmpty());
}

TEST(veMessageQueueTSBlockTest, ClearLeavesTheSemaphoreCountAsItWas)
{
    veMessageQueueTSBlock<int> queue;
    queue.pushBack(1);
    queue.pushBack(2);
    queue.clear();
    int item = 0;
    // Both pops acquire the semaphore released by the pushes, yet find
    // nothing; the third waits and times out.
    EXPECT_FALSE(queue.popFront(item, 1));
    EXPECT_FALSE(queue.popFront(item, 1));
    // The two failed pops used up both old counts, so this push supplies the one count that the
    // last pop needs.
    queue.pushBack(3);
    EXPECT_TRUE(queue.popFront(item, 1));
    EXPECT_EQ(item, 3);
}

// Keys 0 to 63 fill the map. The refused insert(5, 0) must not touch the stored 50, and removing
// key 5 frees exactly the place that key 64 then takes.
TEST(veMapTest, FixedMapRefusesInsertsBeyondCapacity)
{
    veFixedMap<int, int> map(64);
    for (int key = 0; key < 64; ++key)
        ASSERT_TRUE(map.insert(key, key * 10));
    EXPECT_FALSE(map.insert(64, 0)) << "the 65th insert";
    EXPECT_FALSE(map.insert(5, 0)) << "a full map refuses even a present key";
    int value = 0;
    ASSERT_TRUE(map.find(5, value));
    EXPECT_EQ(value, 50);
    EXPECT_EQ(map.size(), 64);

    EXPECT_TRUE(map.remove(5));
    EXPECT_FALSE(map.remove(5));
    EXPECT_TRUE(map.insert(64, 640));
    EXPECT_FALSE(map.find(5, value));
}

// Unlike the fixed map when full, inserting a present key here succeeds and replaces the value, so
// the size stays 1.
TEST(veMapTest, LockedMapReplacesAndRemoves)
{
    veMapTS<int, const char*> map;
    EXPECT_TRUE(map.isEmpty());
    EXPECT_TRUE(map.insert(1, "one"));
    EXPECT_TRUE(map.insert(1, "uno"));
    const char* value = nullptr;
    ASSERT_TRUE(map.find(1, value));
    EXPECT_STREQ(value, "uno");
    EXPECT_EQ(map.size(), 1);
    EXPECT_FALSE(map.remove(2));
    EXPECT_TRUE(map.remove(1));
    EXPECT_FALSE(map.find(1, value));
}

// A thread that runs until stopped (or, with `ignoreStop`, until released),
// recording what its body saw.
class TestThread : public veThread
{
public:
    std::atomic<bool> ignoreStop{false};
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    std::atomic<uint32_t> seenId{0};
    std::atomic<bool> sigtermBlocked{false};

    void run() override
    {
        ++runs;
        // Recorded inside the body to be compared with the id that the creator reported to the
        // starter.
        seenId = static_cast<uint32_t>(gettid());
        sigset_t mask;
        // With a null new set the call changes nothing and only reads the current mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        sigtermBlocked = sigismember(&mask, SIGTERM) == 1;
        // The flag is read anew each round, so `ignoreStop` has to be set before start() for a
        // stop request to be ignored reliably.
        while (ignoreStop ? !release.load() : !isStopRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

TEST(veThreadTest, StartRunStopAndWait)
{
    veConcurrencyCreator& creator = veConcurrencyCreator::instance();
    TestThread thread;
    EXPECT_EQ(thread.getState(), veThread::NotStarted);
    ASSERT_TRUE(thread.start());
    EXPECT_EQ(thread.getState(), veThread::Running);
    EXPECT_FALSE(thread.start()) << "a running thread cannot start twice";

    thread.stop();
    EXPECT_EQ(thread.getState(), veThread::Stopping);
    EXPECT_TRUE(thread.isStopRequested());
    // The values recorded by the body are checked only after this wait, when it can no longer
    // change them.
    ASSERT_TRUE(creator.waitForThreads(std::list<veThread*>{&thread}, 60000));
    EXPECT_EQ(thread.runs.load(), 1) << "the second start created no thread";
    EXPECT_NE(thread.getThreadId(), 0u);
    EXPECT_EQ(thread.getThreadId(), thread.seenId.load());
    EXPECT_TRUE(thread.sigtermBlocked.load()) << "threads start with asynchronous signals blocked";
    // Closing clears the handle in the thread object but keeps its id.
    creator.closeThreadHandle(&thread);
    EXPECT_EQ(thread.getThreadHandle(), nullptr);
}

TEST(veThreadTest, WaitingForNoThreadsSucceeds)
{
    EXPECT_TRUE(veConcurrencyCreator::instance().waitForThreads(std::list<veThreadHandle>{}, 0));
}

class ThrowingThread : public veThread
{
    void run() override { throw veException("body failed"); }
};

// An exception that escaped a thread's entry function would terminate the whole test process. The
// wait succeeds because the thread is marked finished after the exception is caught.
TEST(veThreadTest, ExceptionFromBodyEndsOnlyThatThread)
{
    ThrowingThread thread;
    ASSERT_TRUE(thread.start());
    EXPECT_TRUE(veConcurrencyCreator::instance().waitForThreads(std::list<veThread*>{&thread}, 60000));
    veConcurrencyCreator::instance().closeThreadHandle(&thread);
}

TEST(veThreadTest, JoinTimeOutLogsDebugLine)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray logPath = QFile::encodeName(dir.filePath("enabler.log"));
    veLoggerService& service = veLoggerService::instance();
    // The time-out message has debug level, so the verbosity must be raised before the wait that
    // produces it.
    service.setVerbosity(VE_LOG_DEBUG);
    service.setLogFilePath(logPath);
    ASSERT_TRUE(service.start());

    TestThread thread;
    // The body ignores stop() and runs until released, so the 50 ms wait below must expire.
    thread.ignoreStop = true;
    ASSERT_TRUE(thread.start());
    thread.stop();
    veConcurrencyCreator& creator = veConcurrencyCreator::instance();
    EXPECT_FALSE(creator.waitForThreads(std::list<veThread*>{&thread}, 50));

    thread.release = true;
    EXPECT_TRUE(creator.waitForThreads(std::list<veThread*>{&thread}, 60000));
    creator.closeThreadHandle(&thread);

    // The service is stopped before the file is read, so that queued lines have been written. The
    // verbosity is then put back because later tests share the same instance.
    ASSERT_TRUE(service.stop(60000));
    service.setVerbosity(veLoggerService::DefaultVerbosity);
    QFile log(QString::fromLocal8Bit(logPath));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains(" Debug: Waiting for threads was timed out\n"));
}

} // namespace
