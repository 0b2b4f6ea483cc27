/*
 * Checks the lock depth reported by toString(), exclusion between threads, and that misuse ends
 * the process. The exclusion test has several threads raise one plain counter. The misuse cases
 * run as death tests in child processes.
 */
#include "VMutex.h"

#include "VThread.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

TEST(VMutex, IsRecursiveAndCountsItsLocks)
{
    VMutex mutex;
    const int counts[] = {1, 2, 3};
    for (int expected : counts) {
        mutex.lock();
        EXPECT_EQ(mutex.toString(), QStringLiteral("instance of VMutex: lockCounter %1").arg(expected));
    }
    for (int expected : {2, 1, 0}) {
        mutex.unlock();
        EXPECT_EQ(mutex.toString(), QStringLiteral("instance of VMutex: lockCounter %1").arg(expected));
    }
    // A copy is a new, unlocked mutex.
    mutex.lock();
    // Copied while the original is locked, so a copied depth would show as 1.
    VMutex copy(mutex);
    EXPECT_EQ(copy.toString(), QStringLiteral("instance of VMutex: lockCounter 0"));
    mutex.unlock();
}

TEST(VMutex, ExcludesOtherThreads)
{
    struct Adder : VThread
    {
        Adder(VMutex& mutex, long& total) : VThread("adder"), mutex(mutex), total(total) {}
        // Joins here because run() uses this object's members, which go away after this
        // destructor.
        ~Adder() override { join(); }
        void run() override
        {
            for (int i = 0; i < 20000; ++i) {
                mutex.lock();
                // The second lock tests nesting under contention: the first unlock must leave the
                // mutex held.
                mutex.lock();
                ++total;
                mutex.unlock();
                mutex.unlock();
            }
        }
        VMutex& mutex;
        long& total;
    };
    VMutex mutex;
    long total = 0;
    std::vector<std::unique_ptr<Adder>> adders;
    for (int i = 0; i < 4; ++i)
        adders.push_back(std::make_unique<Adder>(mutex, total));
    for (auto& adder : adders)
        adder->start();
    for (auto& adder : adders)
        adder->join();
    EXPECT_EQ(total, 4 * 20000);
}

void unlockTooOften()
{
    VMutex mutex;
    mutex.lock();
    mutex.unlock();
    mutex.unlock();
}

void unlockFromAnotherThread()
{
    struct Unlocker : VThread
    {
        explicit Unlocker(VMutex& m) : VThread("unlocker"), m(m) {}
        void run() override { m.unlock(); }
        VMutex& m;
    };
    VMutex mutex;
    // The depth is now 1, so the other thread's unlock passes the counter check and fails on the
    // owner.
    mutex.lock();
    Unlocker unlocker(mutex);
    unlocker.start();
    unlocker.join();
}

TEST(VMutexDeathTest, UnbalancedUnlockEndsTheProcess)
{
    // This style runs the test program anew for the child, which suits code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(unlockTooOften(), "\\(_lockCounter > 0\\) \n.*Illegal counter value: 0");
    EXPECT_DEATH(unlockFromAnotherThread(), "does not hold it");
}

} // namespace
