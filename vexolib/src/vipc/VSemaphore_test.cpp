/*
 * Exercises the semaphore classes and the single-instance checker on real named objects, with
 * threads and child processes where a lock must outlive or follow its holder. The fixture points
 * VNamedObjects at a directory of the test's own, so counts left by one test do not reach the
 * next. Many expectations follow the number of free units through a fixed order of calls, so
 * moving or adding a call shifts the later numbers. Semaphore failures come back as false with a
 * line on standard error, which is why several tests capture that stream.
 */
#include "VSemaphore.h"

#include "VException.h"
#include "VNamedObjects.h"
#include "VSemaphoreImpl.h"
#include "VSingleInstanceChecker.h"
#include "VRunnable.h"
#include "VThread.h"
#include "VexoTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using vexotest::Child;
using vexotest::TempDir;

namespace {

class VSemaphoreTest : public ::testing::Test
{
protected:
    void SetUp() override { VNamedObjects::setDirectory(dir.file(QStringLiteral("objects"))); }
    void TearDown() override { VNamedObjects::setDirectory(QString()); }
    TempDir dir;
};

TEST_F(VSemaphoreTest, NamesAreChecked)
{
    struct Case
    {
        const char* name;
        bool valid;
    };
    // ".." passes because the check looks at single characters, not at what the whole name would
    // mean as a path.
    for (const Case c : {Case{"pool-1.sem_A", true}, Case{"..", true}, Case{"a b", false},
                         Case{"a/b", false}, Case{"", false}, Case{"x\n", false},
                         Case{"Global\\x", false}}) {
        const QString name = QString::fromUtf8(c.name);
        if (c.valid) {
            VSemaphore semaphore(1, name);
            EXPECT_TRUE(semaphore.isOk()) << c.name << ": " << semaphore.errorString().toStdString();
        } else {
            try {
                VSemaphore semaphore(1, name);
                ADD_FAILURE() << "accepted: " << c.name;
            } catch (const VException& e) {
                EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("VSemaphore: invalid semaphore name %1").arg(name));
            }
        }
    }
}

TEST_F(VSemaphoreTest, TryAcquireTakesAllOrNothing)
{
    VSemaphore semaphore(2, QStringLiteral("units"));
    EXPECT_EQ(semaphore.getMaxCount(), 2u);
    // Three units can never be free with a maximum of 2; the unchanged count afterwards shows that
    // no part of them was kept.
    EXPECT_FALSE(semaphore.tryAcquire(3));
    EXPECT_EQ(semaphore.getCurrentCount(), 2);
    EXPECT_TRUE(semaphore.acquire(2));
    EXPECT_EQ(semaphore.getCurrentCount(), 0);
    // Giving back nothing succeeds without changing the count, so the release(2) after it still
    // fits the maximum exactly.
    EXPECT_TRUE(semaphore.release(0));
    EXPECT_TRUE(semaphore.release(2));
    EXPECT_FALSE(semaphore.release(1)); // beyond the maximum
    EXPECT_EQ(semaphore.getCurrentCount(), 2);
}

TEST_F(VSemaphoreTest, CopiesShareTheHandleAndRemoveOnlyDropsOneUse)
{
    VSemaphoreImpl original(2, "shared");
    ASSERT_TRUE(original.isOk());
    VSemaphoreImpl copy(original);
    VSemaphoreImpl assigned(1, "other");
    // `assigned` leaves "other" here and joins the handle of "shared", which makes three objects
    // on one count.
    assigned = original;
    original.remove();
    EXPECT_FALSE(original.isOk());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(original.acquire(1));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid semaphore handle"), std::string::npos);
    // Free units go from 2 to 1 through `copy`, and `assigned` both sees that and gives the unit
    // back: units belong to the shared handle, not to the object that took them.
    EXPECT_TRUE(copy.acquire(1));
    EXPECT_EQ(assigned.getCurrentCount(), 1);
    EXPECT_TRUE(assigned.release(1));
    copy.remove();
    EXPECT_EQ(assigned.getCurrentCount(), 2);
    assigned.remove();
}

// A thread cancelled (its VThread destroyed) while it waits for units gives
// back those it took so far.
TEST_F(VSemaphoreTest, CancelledWaiterGivesBackWhatItTook)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer fails its own stack check while a cancelled thread unwinds "
                    "out of a condition-variable wait";
#endif
    VSemaphore semaphore(3, QStringLiteral("cancel"));
    // Leaves 2 of 3 units free, so the waiter takes 2 and blocks on its third. Cancelling it must
    // bring the count from 0 back to 2, not 3, as this unit is still held.
    ASSERT_TRUE(semaphore.acquire(1));
    struct Waiter : VRunnable
    {
        explicit Waiter(VSemaphore& semaphore) : semaphore(semaphore) {}
        void run() override { semaphore.acquire(3); }
        VSemaphore& semaphore;
    } waiter(semaphore);
    testing::internal::CaptureStderr();
    {
        // The inner block destroys the thread while `waiter` and `semaphore`, which it uses, are
        // still alive.
        VThread thread(&waiter, "waiter");
        thread.start();
        EXPECT_TRUE(vexotest::waitFor([&] { return semaphore.getCurrentCount() == 0; }));
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(semaphore.getCurrentCount(), 2);
    EXPECT_TRUE(semaphore.release(1));
    EXPECT_EQ(semaphore.getCurrentCount(), 3);
}

TEST_F(VSemaphoreTest, FailedCreationIsLoggedWithTheReason)
{
    // Directories cannot be created under /proc, even by root, so the creation fails whoever runs
    // the test.
    VNamedObjects::setDirectory(QStringLiteral("/proc/vexo-no-such-dir"));
    testing::internal::CaptureStderr();
    VSemaphoreImpl semaphore(1, "broken");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(semaphore.isOk());
    EXPECT_EQ(semaphore.getCurrentCount(), -1);
    EXPECT_NE(err.find("ERROR] VSemaphoreImpl : Could not create semaphore broken . Reason :"), std::string::npos) << err;
    EXPECT_NE(err.find("/proc/vexo-no-such-dir"), std::string::npos) << err;
}

TEST_F(VSemaphoreTest, SingleInstanceMarkIsFreedWhenItsHolderDies)
{
    vexotest::ReadyPipe ready;
    Child holder([&] {
        VSingleInstanceChecker checker(QStringLiteral("service"));
        if (!checker.markAsRunning() || !checker.isAnotherRunning())
            return 1;
        if (!ready.signal())
            return 2;
        // pause() returns after a handled signal, hence the loop: the child must hold the mark
        // until it is killed.
        for (;;)
            ::pause();
    });
    ASSERT_TRUE(ready.wait());

    VSingleInstanceChecker checker(QStringLiteral("service"));
    EXPECT_TRUE(checker.isAnotherRunning());
    EXPECT_FALSE(checker.markAsRunning());
    // SIGKILL cannot be caught, so no destructor in the child gets to free the mark.
    holder.kill(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(holder.wait()));
    EXPECT_TRUE(vexotest::waitFor([&] { return !checker.isAnotherRunning(); }));
    EXPECT_TRUE(checker.markAsRunning());
    // The process that holds the mark sees it too.
    EXPECT_TRUE(checker.isAnotherRunning());
    EXPECT_TRUE(checker.markAsNotRunning());
    EXPECT_FALSE(checker.isAnotherRunning());
}

// A semaphore constructed anew at every call keeps one handle open, not one
// per call: handles are limited per object.
TEST_F(VSemaphoreTest, SemaphoreConstructedInALoopKeepsOneHandle)
{
    for (int i = 0; i < 1100; ++i) {
        VSemaphore semaphore(2, QStringLiteral("local"));
        ASSERT_TRUE(semaphore.isOk()) << "iteration " << i << ": "
                                      << semaphore.errorString().toStdString();
        ASSERT_TRUE(semaphore.acquire(1));
        ASSERT_TRUE(semaphore.release(1));
    }
    // Joins the kept handle; 2 free units show that the rounds gave back what they took. remove()
    // is needed because destruction leaves the handle open.
    VSemaphoreImpl last(2, "local");
    EXPECT_EQ(last.getCurrentCount(), 2);
    last.remove();
}

TEST_F(VSemaphoreTest, SingleInstanceMarkOutlivesTheCheckerObject)
{
    {
        VSingleInstanceChecker checker(QStringLiteral("kept"));
        EXPECT_TRUE(checker.markAsRunning());
    }
    Child other([] { return VSingleInstanceChecker(QStringLiteral("kept")).isAnotherRunning() ? 0 : 1; });
    const int status = other.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A new checker in this process can clear the mark set through the destroyed one, since the
    // process kept the handle with its unit.
    VSingleInstanceChecker checker(QStringLiteral("kept"));
    EXPECT_TRUE(checker.markAsNotRunning());
}

} // namespace
