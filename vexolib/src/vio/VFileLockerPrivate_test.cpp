/*
 * Exercises the locker against a second process and a second thread. The helper probes the lock
 * file from a child process without waiting, so a test can hold a lock in the parent and see which
 * kinds are still available. The failure cases check that a refused unlock() leaves a held lock in
 * place.
 */
#include "VFileLockerPrivate.h"

#include "VexoTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>

using vexotest::Child;
using vexotest::TempDir;

namespace {

// Tries a lock of `operation` kind on the lock file from another process.
bool otherProcessGets(const QByteArray& path, int operation)
{
    // The child opens the file anew, because flock() locks belong to the open file description: a
    // separate open competes with the parent's lock instead of sharing it.
    Child child([&] {
        VFileLockerPrivate other(path.constData());
        const int fd = other.openLockFile();
        if (fd < 0)
            return 2;
        // Exit status 0 means the lock was granted and 1 that another holder blocks it; 2 and 3
        // are unexpected errors, which the parent reports as test failures.
        return ::flock(fd, operation | LOCK_NB) == 0 ? 0 : (errno == EWOULDBLOCK ? 1 : 3);
    });
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(VFileLockerPrivate, LocksAcrossProcesses)
{
    TempDir dir;
    const QByteArray path = dir.file(QStringLiteral("store.lock")).toLocal8Bit();
    VFileLockerPrivate locker(path.constData());

    ASSERT_TRUE(locker.readLock());
    // Shared locks coexist, while the exclusive request on the next line conflicts with the
    // parent's shared lock.
    EXPECT_TRUE(otherProcessGets(path, LOCK_SH));
    EXPECT_FALSE(otherProcessGets(path, LOCK_EX));
    EXPECT_TRUE(locker.unlock());

    ASSERT_TRUE(locker.writeLock());
    EXPECT_FALSE(otherProcessGets(path, LOCK_SH));
    EXPECT_TRUE(locker.unlock());
    EXPECT_TRUE(otherProcessGets(path, LOCK_EX));
}

TEST(VFileLockerPrivate, UnopenableLockFileIsReported)
{
    VFileLockerPrivate locker("/nonexistent-dir/x.lock");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(locker.writeLock());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("/nonexistent-dir/x.lock"), std::string::npos);
    EXPECT_EQ(locker.openLockFile(), -1);
}

// unlock() without a lock of the calling thread answers false and leaves
// everything as it was.
TEST(VFileLockerPrivate, UnlockWithoutALockAnswersFalse)
{
    TempDir dir;
    const QByteArray path = dir.file(QStringLiteral("store.lock")).toLocal8Bit();
    VFileLockerPrivate unopenable("/nonexistent-dir/x.lock");
    VFileLockerPrivate never(path.constData());
    VFileLockerPrivate held(path.constData());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(unopenable.writeLock());
    EXPECT_FALSE(unopenable.unlock()) << "after a failed lock";
    EXPECT_FALSE(never.unlock()) << "never locked";
    ASSERT_TRUE(held.writeLock());
    // Starts as true so that the check below passes only if the thread really stored false.
    bool otherThread = true;
    std::thread([&] { otherThread = held.unlock(); }).join();
    EXPECT_FALSE(otherThread) << "unlock from a thread that does not hold the lock";
    EXPECT_FALSE(otherProcessGets(path, LOCK_SH)) << "the lock is still held";
    EXPECT_TRUE(held.unlock());
    EXPECT_FALSE(held.unlock()) << "one unlock too many";
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(otherProcessGets(path, LOCK_EX));
}

} // namespace
