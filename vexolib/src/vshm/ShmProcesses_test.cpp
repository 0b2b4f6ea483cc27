// The shared memory facilities between this process and real second
// processes (the helper program next to this test).

#include "QtSharedMemory.h"
#include "ShmTestDirectory.h"
#include "ShmTestValues.h"
#include "VMMapHash.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <memory>

namespace {

// Bounds each wait on a helper, so that a hang becomes a test failure.
constexpr int kDeadlineMs = 60000;

// Runs helper processes against the same named objects as the test. A helper is ended either in
// order, by closing its input, or by SIGKILL, which leaves it no chance to clean up. Dropping the
// returned pointer while the helper still runs kills it, so a failed assertion leaves no process
// behind.
class ShmProcessesTest : public ShmTest
{
protected:
    // Starts the helper with `arguments` and waits for its "ready".
    std::unique_ptr<QProcess> start(const QStringList& arguments, bool waitReady = true)
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The helper must look in this test's directory, otherwise the two processes would never
        // meet on the same objects.
        environment.insert(QString::fromLatin1(VNamedObjects::directoryVariable), directory());
        process->setProcessEnvironment(environment);
        process->start(QStringLiteral(VEXO_SHM_HELPER), arguments);
        EXPECT_TRUE(process->waitForStarted(kDeadlineMs));
        if (waitReady) {
            const QDeadlineTimer deadline(kDeadlineMs);
            // No event loop runs here, so waitForReadyRead() is what moves the helper's output
            // into the buffer. The loop also ends when the helper exits early or time runs out;
            // the comparison below then fails and shows its error output.
            while (!process->canReadLine() && process->state() == QProcess::Running && !deadline.hasExpired())
                process->waitForReadyRead(1000);
            EXPECT_EQ(process->readLine(), QByteArray("ready\n")) << process->readAllStandardError().constData();
        }
        return process;
    }
    // Closes the helper's input (its signal to end) and waits for its exit.
    static int finish(QProcess& process)
    {
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(kDeadlineMs));
        return process.exitCode();
    }
    static void killHard(QProcess& process)
    {
        ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
        // Once this returns the process is gone, so callers can rely on its death in the next
        // step.
        EXPECT_TRUE(process.waitForFinished(kDeadlineMs));
    }
};

TEST_F(ShmProcessesTest, CreateAndAttachConflictWithAnotherProcess)
{
    // Both helpers have reported ready before this process tries the same names, so the conflicts
    // below do not depend on timing.
    auto hashOwner = start({QStringLiteral("create-hash"), QStringLiteral("table"), QStringLiteral("4096"),
                            QStringLiteral("greeting"), QStringLiteral("hello")});
    auto memoryOwner = start({QStringLiteral("create-shm"), QStringLiteral("key"), QStringLiteral("64")});

    VMMapHash hash;
    EXPECT_FALSE(hash.create("table", 4096));
    // 17 is EEXIST on Linux.
    EXPECT_TRUE(hash.errorString().startsWith(QStringLiteral("errno = 17"))) << hash.errorString().toStdString();
    ASSERT_TRUE(hash.attach("table")) << hash.errorString().toStdString();
    QByteArray out;
    ASSERT_TRUE(hash.value("greeting", out));
    EXPECT_EQ(out, "hello");
    ASSERT_TRUE(hash.insert("answer", "42"));

    QtSharedMemory memory(QStringLiteral("key"));
    EXPECT_FALSE(memory.create(64));
    EXPECT_EQ(memory.error(), QtSharedMemory::AlreadyExists);
    ASSERT_TRUE(memory.attach()) << memory.errorString().toStdString();
    EXPECT_STREQ(static_cast<const char*>(memory.data()), "from the helper");
    // The helper that created the segment and this process.
    EXPECT_EQ(memory.numAttachments(), 2);

    // The creators leave; what this process holds stays usable.
    EXPECT_EQ(finish(*hashOwner), 0);
    EXPECT_EQ(finish(*memoryOwner), 0);
    ASSERT_TRUE(hash.value("answer", out));
    EXPECT_EQ(out, "42");
    EXPECT_EQ(memory.numAttachments(), 1);
    EXPECT_TRUE(memory.destroy(QtSharedMemory::DestroyWhenDetached));
    // After the close the table must answer that it has no such key, although the key was found
    // just before.
    hash.getAllocator().close();
    EXPECT_FALSE(hash.contains("answer"));

    // Gone with their last user: attaching now fails and creates nothing.
    VMMapHash late;
    EXPECT_FALSE(late.attach("table"));
    // 2 is ENOENT on Linux.
    EXPECT_TRUE(late.errorString().startsWith(QStringLiteral("errno = 2"))) << late.errorString().toStdString();
    EXPECT_EQ(entries(), QStringList());
}

TEST_F(ShmProcessesTest, AReaderSeesOnlyWholeValuesWhileAnotherProcessInserts)
{
    constexpr quint32 kInserts = 100000;
    VMMapHash hash;
    ASSERT_TRUE(hash.create("busy", 16 * 1024 * 1024));
    // The start value marks "nothing from the writer yet". It lies far above the writer's 100000
    // inserts, so the two cannot be confused.
    ASSERT_TRUE(hash.atomicInsert("key", loopValue(0xFFFFFFFFu)));
    // Neighbours in the key's chain, so that relinking is exercised too.
    const std::uint32_t bucket = VMMapHash::hashKey("key") % static_cast<std::uint32_t>(hash.bucketCount());
    // Tries "n0", "n1" and so on until two of them hash to the key's bucket; the number of tries
    // depends on the hash and the bucket count.
    QList<QByteArray> neighbours;
    for (int i = 0; neighbours.size() < 2; ++i) {
        const QByteArray other = "n" + QByteArray::number(i);
        if (VMMapHash::hashKey(other) % static_cast<std::uint32_t>(hash.bucketCount()) == bucket) {
            ASSERT_TRUE(hash.atomicInsert(other, other));
            neighbours.append(other);
        }
    }

    auto writer = start({QStringLiteral("insert-loop"), QStringLiteral("busy"), QString::number(kInserts)});
    quint32 highest = 0;
    long reads = 0;
    bool finished = false;
    const QDeadlineTimer deadline(kDeadlineMs);
    while (!finished) {
        ASSERT_FALSE(deadline.hasExpired()) << "the writer did not finish";
        // Sampled before the read, not after it: when the writer is seen to have ended, one more
        // read follows, and that one must find the final value. Checking afterwards could end the
        // loop on an older value and fail the last expectation.
        finished = writer->state() != QProcess::Running;
        void* data = nullptr;
        int length = 0;
        ASSERT_TRUE(hash.value("key", &data, length)) << "after " << reads << " reads";
        const quint32 number = loopValueNumber(static_cast<const char*>(data), length);
        ASSERT_NE(number, 0u) << "torn value after " << reads << " reads, length " << length;
        // Counting the start value would put highest at 4294967295, and every value of the writer
        // would then seem to go back.
        if (number != 0xFFFFFFFFu) {
            EXPECT_GE(number, highest) << "went back";
            highest = number;
        }
        // The neighbours are never changed, so a lookup that misses one has met a broken chain.
        for (const QByteArray& other : neighbours)
            ASSERT_TRUE(hash.contains(other));
        ++reads;
        // The process state changes only when QProcess gets to handle events, and this call does
        // that without waiting. Doing it once in 1024 reads keeps the reads dense enough to meet
        // inserts in progress.
        if (!finished && reads % 1024 == 0)
            writer->waitForFinished(0);
    }
    EXPECT_EQ(writer->exitCode(), 0) << writer->readAllStandardError().constData();
    EXPECT_EQ(highest, kInserts) << "the last value is the newest";
}

TEST_F(ShmProcessesTest, ALockHolderKilledHardDoesNotBlockTheNextLocker)
{
    QtSharedMemory memory(QStringLiteral("locked"));
    ASSERT_TRUE(memory.create(32));
    ASSERT_TRUE(memory.attach());
    auto holder = start({QStringLiteral("hold-lock"), QStringLiteral("locked")});
    // The helper gets no chance to unlock, so the next lock() succeeds only if the dead holder's
    // unit is given back.
    killHard(*holder);
    ASSERT_TRUE(memory.lock());
    EXPECT_TRUE(memory.unlock());
    EXPECT_EQ(memory.numAttachments(), 1) << "the dead attacher no longer counts";
    // Waits for other attachers only, and there are none left.
    EXPECT_TRUE(memory.destroy(QtSharedMemory::DestroyWhenDetached));
}

TEST_F(ShmProcessesTest, DestroyWaitsForTheOtherAttachersToLeave)
{
    QtSharedMemory memory(QStringLiteral("shared"));
    ASSERT_TRUE(memory.create(32));
    ASSERT_TRUE(memory.attach());
    auto first = start({QStringLiteral("attach-shm"), QStringLiteral("shared")});
    auto second = start({QStringLiteral("attach-shm"), QStringLiteral("shared")});
    // This process and the two helpers.
    EXPECT_EQ(memory.numAttachments(), 3);
    // One leaves in order, the other dies; destroy returns once both are gone.
    first->closeWriteChannel();
    // Only the killed helper is waited for. The first has merely been told to end and may still be
    // attached when destroy() begins.
    killHard(*second);
    EXPECT_TRUE(memory.destroy(QtSharedMemory::DestroyWhenDetached));
    // Detaching comes before exiting, so destroy() may return while the first helper is still
    // running.
    EXPECT_TRUE(first->waitForFinished(kDeadlineMs));
    EXPECT_EQ(first->exitCode(), 0);
}

} // namespace
