/*
 * Checks that lockers built on a counting semaphore and a one-unit gate let readers in together
 * and a writer in alone, first within one process and then between two. The semaphore counts show
 * who holds what, and named events fix the order of steps between parent and child.
 */
#include "VReaderLocker.h"
#include "VWriterLocker.h"

#include "VNamedEvent.h"
#include "VNamedObjects.h"
#include "VOneLockSemaphore.h"
#include "VSemaphore.h"
#include "VexoTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/wait.h>

using vexotest::Child;
using vexotest::TempDir;

namespace {

// Also the number of units a writer takes: the count falls to 0 while one is inside.
constexpr unsigned int kReaders = 3;

class VLockersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Set before the semaphores are created, so that their fixed names belong to this test's
        // own directory.
        VNamedObjects::setDirectory(dir.file(QStringLiteral("objects")));
        readers = std::make_unique<VSemaphore>(kReaders, QStringLiteral("readers"));
        gate = std::make_unique<VOneLockSemaphore>(QStringLiteral("gate"));
    }
    void TearDown() override { VNamedObjects::setDirectory(QString()); }

    TempDir dir;
    std::unique_ptr<VSemaphore> readers;
    std::unique_ptr<VOneLockSemaphore> gate;
};

TEST_F(VLockersTest, ReadersShareWritersExclude)
{
    {
        VReaderLocker first(readers.get(), gate.get());
        VReaderLocker second(readers.get(), gate.get());
        EXPECT_TRUE(first.isLocked());
        EXPECT_TRUE(second.isLocked());
        EXPECT_EQ(readers->getCurrentCount(), int(kReaders) - 2);
        // A reader inside holds one unit but not the gate, or the second reader could not have
        // entered.
        EXPECT_EQ(gate->getCurrentCount(), 1);
    }
    EXPECT_EQ(readers->getCurrentCount(), int(kReaders));
    {
        VWriterLocker writer(readers.get(), gate.get());
        EXPECT_TRUE(writer.isLocked());
        EXPECT_EQ(readers->getCurrentCount(), 0);
        EXPECT_EQ(gate->getCurrentCount(), 0);
    }
    EXPECT_EQ(readers->getCurrentCount(), int(kReaders));
    EXPECT_EQ(gate->getCurrentCount(), 1);
}

// A writer in one process keeps readers of another out, and waits for the
// readers of another process to leave.
TEST_F(VLockersTest, WritersExcludeReadersAcrossProcesses)
{
    VNamedEvent tried(QStringLiteral("tried"), true, false);
    VNamedEvent readerIn(QStringLiteral("reader-in"), true, false);
    VNamedEvent leave(QStringLiteral("leave"), true, false);
    // Held by pointer so that the lock can be given up in mid-test.
    auto writer = std::make_unique<VWriterLocker>(readers.get(), gate.get());
    ASSERT_TRUE(writer->isLocked());

    Child reader([] {
        // Opened again by name, so the two processes meet through the named objects and not
        // through inherited pointers.
        VSemaphore readers(kReaders, QStringLiteral("readers"));
        VOneLockSemaphore gate(QStringLiteral("gate"));
        VNamedEvent tried(QStringLiteral("tried"), true, false);
        VNamedEvent readerIn(QStringLiteral("reader-in"), true, false);
        VNamedEvent leave(QStringLiteral("leave"), true, false);
        const bool gotInBesideTheWriter = readers.tryAcquire(1);
        // Signalled even if the attempt succeeded, so the parent need not wait for its timeout to
        // learn of the failure.
        tried.set();
        if (gotInBesideTheWriter)
            return 1;
        VReaderLocker locker(&readers, &gate);
        if (!locker.isLocked())
            return 2;
        readerIn.set();
        return leave.wait(20000) ? 0 : 3;
    });
    ASSERT_TRUE(tried.wait(20000));
    // Only after the child's attempt; released earlier, the writer might let that attempt succeed.
    writer.reset();
    // The reader, waiting since the writer left, comes in.
    ASSERT_TRUE(readerIn.wait(20000)) << "reader status " << reader.wait(100);
    EXPECT_EQ(readers->getCurrentCount(), int(kReaders) - 1);
    // Must precede the second writer, which cannot enter while the child is still waiting for this
    // event with its unit held.
    leave.set();
    // Blocks until the other process's reader has left.
    VWriterLocker second(readers.get(), gate.get());
    EXPECT_TRUE(second.isLocked());
    const int status = reader.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
