/*
 * Exercises semaphores, events and segments through their public handle classes, checking both
 * what the calls answer and which files appear in the objects directory. The fixture points the
 * process at a fresh directory for each test, and a forked child inherits that setting, so parent
 * and child meet by object name. Children play the other processes: they hold, signal or die, and
 * report through their exit status. Where an object must be left without being closed, the child
 * ends by _exit() or SIGKILL, so no destructor runs.
 */
#include "VNamedObjects.h"

#include "VNamedEvent.h"
#include "VNamedSegment.h"
#include "VNamedSemaphore.h"
#include "VexoTestSupport.h"
#include "vexoTestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using vexotest::Child;
using vexotest::TempDir;

namespace {

// Every test uses a private objects directory of its own.
class VNamedObjectsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The directory is only named here. The library makes it at the first open, which leaves a
        // test free to make it beforehand with another owner.
        objects = dir.file(QStringLiteral("objects"));
        VNamedObjects::setDirectory(objects);
    }
    // The setting belongs to the process and would outlive the fixture's temporary directory.
    void TearDown() override { VNamedObjects::setDirectory(QString()); }

    // Looks at the file itself instead of asking a handle class, whose exists() also removes files
    // nobody holds and could disturb what is being checked. Takes the name with its kind, such as
    // "sem.life".
    bool exists(const QString& file) const { return QFile::exists(objects + QLatin1Char('/') + file); }

    TempDir dir;
    QString objects;
};

// A death by signal fails WIFEXITED, so only a normal exit with exactly this code counts.
bool exitedWith(int status, int code)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

TEST_F(VNamedObjectsTest, CreatedPrivateWithTheGivenModeWhateverTheUmask)
{
    // This umask would turn 0660 into 0640 and 0666 into 0644, so the modes expected below appear
    // only if the library sets them regardless of it.
    const mode_t old = ::umask(022);
    VNamedSemaphore semaphore(QStringLiteral("perm"), 1, 1);
    VNamedSemaphore wide(QStringLiteral("wide"), 1, 1, 0666);
    ::umask(old);
    ASSERT_TRUE(semaphore.isOk()) << semaphore.errorString().toStdString();
    struct stat st{};
    ASSERT_EQ(::stat(objects.toLocal8Bit().constData(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
    // fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((objects + QStringLiteral("/sem.perm")).toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    ASSERT_EQ(::stat((objects + QStringLiteral("/sem.wide")).toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(VNamedObjectsTest, UnsafeDirectoriesAndNamesAreRefused)
{
    struct Case
    {
        const char* label;
        // Gets a path where nothing exists yet and leaves there what the open must meet. The name
        // cases leave it empty, so only the name can be the reason for the refusal.
        std::function<void(const QByteArray&)> prepare;
        const char* name;
        const char* error;
    };
    // mkdir() filters its mode through the umask, so the group-writable case adds the write bit
    // with a separate chmod().
    const Case cases[] = {
        {"group-writable directory",
         [](const QByteArray& d) { ::mkdir(d.constData(), 0700); ::chmod(d.constData(), 0770); },
         "x", "writable by group or others (mode 0770)"},
        {"symbolic link",
         [this](const QByteArray& d) {
             // The link leads to a 0700 directory of the same user, so the refusal can only come
             // from the link itself.
             const QByteArray real = (dir.path() + QStringLiteral("/real")).toLocal8Bit();
             ::mkdir(real.constData(), 0700);
             ::symlink(real.constData(), d.constData());
         },
         "x", "cannot open the named objects directory"},
        {"name with a slash", [](const QByteArray&) {}, "a/b", "invalid name"},
        {"empty name", [](const QByteArray&) {}, "", "invalid name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir base;
        const QString path = base.file(QStringLiteral("objects"));
        c.prepare(path.toLocal8Bit());
        VNamedObjects::setDirectory(path);
        VNamedSemaphore semaphore(QString::fromUtf8(c.name), 1, 1);
        EXPECT_FALSE(semaphore.isOk());
        EXPECT_TRUE(semaphore.errorString().contains(QString::fromUtf8(c.error)))
            << semaphore.errorString().toStdString();
        // A handle that failed to open can still be called: it answers false or -1.
        EXPECT_FALSE(semaphore.tryAcquire(1));
        EXPECT_EQ(semaphore.currentCount(), -1);
    }
}

TEST_F(VNamedObjectsTest, DirectoryOfAnotherUserIsRefused)
{
    VEXO_REQUIRE_ROOT("changing a directory's owner needs root");
    // Made here because the library would create a missing directory under the caller's own uid.
    ASSERT_EQ(::mkdir(objects.toLocal8Bit().constData(), 0700), 0);
    ASSERT_EQ(::chown(objects.toLocal8Bit().constData(), 65534, 65534), 0);
    VNamedSemaphore semaphore(QStringLiteral("x"), 1, 1);
    EXPECT_FALSE(semaphore.isOk());
    // The message tells the operator what to do about it.
    const QString error = semaphore.errorString();
    for (const QString& part : {objects, QStringLiteral("belongs to uid 65534"),
                                QStringLiteral("VEXO_NAMED_OBJECTS_DIR")})
        EXPECT_TRUE(error.contains(part)) << error.toStdString();

    // The variable chooses the directory of a process that did not choose.
    VNamedObjects::setDirectory(QString());
    const QString other = dir.file(QStringLiteral("other"));
    // The variable counts only because the fixture's directory was cleared above. It has to be set
    // just while the handle opens.
    ASSERT_EQ(::setenv(VNamedObjects::directoryVariable, other.toLocal8Bit().constData(), 1), 0);
    VNamedSemaphore moved(QStringLiteral("x"), 1, 1);
    ::unsetenv(VNamedObjects::directoryVariable);
    EXPECT_TRUE(moved.isOk()) << moved.errorString().toStdString();
    EXPECT_TRUE(QFile::exists(other + QStringLiteral("/sem.x")));
}

TEST_F(VNamedObjectsTest, LastHandleRemovesTheObject)
{
    {
        VNamedSemaphore first(QStringLiteral("life"), 2, 2);
        {
            VNamedSemaphore second(QStringLiteral("life"), 5, 5);
            // The second handle opens the existing object as it is.
            EXPECT_EQ(second.currentCount(), 2);
            EXPECT_EQ(second.maxCount(), 2u);
            // This unit is not released by hand: the count goes from 2 to 1 and returns to 2 only
            // through the destructor at the end of the block.
            EXPECT_TRUE(second.tryAcquire(1));
        }
        EXPECT_TRUE(exists(QStringLiteral("sem.life")));
        // The closed handle's unit came back.
        EXPECT_EQ(first.currentCount(), 2);
    }
    EXPECT_FALSE(exists(QStringLiteral("sem.life")));
}

// Whether a handle created its object or found it held, and what opening
// one that must exist, or must not, answers.
TEST_F(VNamedObjectsTest, CreatedExistsAndOpenDispositions)
{
    const QString name = QStringLiteral("flag");
    EXPECT_FALSE(VNamedEvent::exists(name));
    VNamedEvent missing(name, true, false, 0660, VNamedEvent::Open::Existing);
    EXPECT_FALSE(missing.isOk());
    EXPECT_EQ(missing.systemError(), ENOENT);
    EXPECT_FALSE(VNamedEvent::exists(name)) << "a failed open leaves nothing behind";
    {
        VNamedEvent first(name, true, false);
        ASSERT_TRUE(first.isOk()) << first.errorString().toStdString();
        EXPECT_TRUE(first.created());
        EXPECT_TRUE(VNamedEvent::exists(name));
        // flock() locks belong to the open file, not the process, so a second handle in the same
        // process finds the object held just as another process would.
        VNamedEvent second(name, true, false, 0660, VNamedEvent::Open::Existing);
        ASSERT_TRUE(second.isOk());
        EXPECT_FALSE(second.created());
        VNamedEvent again(name, true, false, 0660, VNamedEvent::Open::CreateNew);
        EXPECT_FALSE(again.isOk());
        EXPECT_EQ(again.systemError(), EEXIST);
        // The kinds do not share names.
        EXPECT_FALSE(VNamedSegment::exists(name));
        VNamedSemaphore pool(name, 1, 1);
        EXPECT_TRUE(pool.created());
        VNamedSemaphore poolAgain(name, 1, 1);
        EXPECT_FALSE(poolAgain.created());
    }
    EXPECT_FALSE(VNamedEvent::exists(name));
    // A holder that dies without closing stops counting.
    Child holder([&] {
        VNamedEvent held(name, true, false);
        ::pause();
        return 0;
    });
    // Without this wait the kill could come before the child has opened the event, and the check
    // for its disappearance would pass without proving anything.
    EXPECT_TRUE(vexotest::waitFor([&] { return VNamedEvent::exists(name); }, 20000));
    holder.kill(SIGKILL);
    holder.wait();
    EXPECT_TRUE(vexotest::waitFor([&] { return !VNamedEvent::exists(name); }, 20000));
    // The dead holder never closed the event, yet this open counts as a creation because no live
    // process holds it.
    VNamedEvent fresh(name, true, false);
    EXPECT_TRUE(fresh.created());
}

TEST_F(VNamedObjectsTest, CountsAndLimits)
{
    VNamedSemaphore semaphore(QStringLiteral("counts"), 2, 3);
    EXPECT_FALSE(semaphore.tryAcquire(3));
    EXPECT_EQ(semaphore.currentCount(), 2);
    EXPECT_TRUE(semaphore.tryAcquire(2));
    EXPECT_FALSE(semaphore.tryAcquire(1));
    // Only 2 units were taken, but 3 may be given back: a release is bounded by the maximum, not
    // by what the handle took. The count goes from 0 to 3, so one more is refused.
    EXPECT_TRUE(semaphore.release(3));
    EXPECT_FALSE(semaphore.release(1));
    EXPECT_TRUE(semaphore.errorString().contains(QStringLiteral("exceed the maximum count 3")));
    EXPECT_EQ(semaphore.currentCount(), 3);
    // More than the maximum is refused at once and takes nothing, which is why the acquire(3) that
    // follows still succeeds.
    EXPECT_FALSE(semaphore.acquire(4)); // would wait for ever
    EXPECT_TRUE(semaphore.acquire(3));
    EXPECT_EQ(semaphore.currentCount(), 0);
}

// A holder killed with SIGKILL gives its units back, to handles open at the
// time and to handles opened later alike.
TEST_F(VNamedObjectsTest, UnitsOfAKilledHolderComeBack)
{
    // With a handle kept open, the live object must reclaim the dead holder's 2 units. With none
    // open, the next handle finds no holder and starts the object afresh with 2 units.
    for (const bool keepOpen : {true, false}) {
        SCOPED_TRACE(keepOpen ? "handle kept open" : "no handle open");
        // Tells the parent that both units are taken, so the kill cannot come too early.
        vexotest::ReadyPipe ready;
        Child holder([&] {
            VNamedSemaphore semaphore(QStringLiteral("held"), 2, 2);
            if (!semaphore.acquire(2))
                return 1;
            if (!ready.signal())
                return 2;
            // pause() returns after a handled signal, so the loop keeps the units held until
            // SIGKILL.
            for (;;)
                ::pause();
        });
        ASSERT_TRUE(ready.wait());
        std::unique_ptr<VNamedSemaphore> semaphore;
        if (keepOpen) {
            semaphore = std::make_unique<VNamedSemaphore>(QStringLiteral("held"), 2, 2);
            // The arguments 2, 2 are ignored for an object already held, so the count is the
            // child's 0.
            EXPECT_EQ(semaphore->currentCount(), 0);
        }
        holder.kill(SIGKILL);
        const int status = holder.wait();
        // Rules out a child that had already left with code 1 or 2.
        EXPECT_TRUE(WIFSIGNALED(status));
        if (!keepOpen)
            semaphore = std::make_unique<VNamedSemaphore>(QStringLiteral("held"), 2, 2);
        // tryAcquire(2) takes both units or none, so repeating it cannot leave one taken by a
        // failed attempt.
        EXPECT_TRUE(vexotest::waitFor([&] { return semaphore->tryAcquire(2); }));
    }
}

TEST_F(VNamedObjectsTest, EventsAcrossProcesses)
{
    // The first flag selects manual reset, the second the initial state. Both events are opened
    // before the fork, so the child's handles join them.
    VNamedEvent go(QStringLiteral("go"), false, false);
    VNamedEvent done(QStringLiteral("done"), true, false);
    ASSERT_TRUE(go.isOk()) << go.errorString().toStdString();
    EXPECT_FALSE(go.wait(0));
    Child child([] {
        VNamedEvent go(QStringLiteral("go"), false, false);
        VNamedEvent done(QStringLiteral("done"), true, false);
        if (!go.wait(20000))
            return 1;
        // Auto-reset: the wait consumed the signal.
        if (go.isSet())
            return 2;
        done.set();
        return 0;
    });
    // The order against the child's wait does not matter: the event stays set until a wait
    // consumes it.
    go.set();
    EXPECT_TRUE(done.wait(20000));
    // Manual reset: stays set for every waiter until reset.
    EXPECT_TRUE(done.wait(0));
    EXPECT_TRUE(done.isSet());
    done.reset();
    EXPECT_FALSE(done.wait(0));
    // Code 1 means the child's wait timed out, 2 that the auto-reset event was still set after it.
    EXPECT_TRUE(exitedWith(child.wait(), 0));
}

TEST_F(VNamedObjectsTest, SegmentsShareDataAndSurviveADeadLockHolder)
{
    VNamedSegment segment(QStringLiteral("data"), 100);
    ASSERT_TRUE(segment.isOk()) << segment.errorString().toStdString();
    EXPECT_TRUE(segment.created());
    EXPECT_EQ(segment.size(), 100u);
    EXPECT_EQ(static_cast<char*>(segment.data())[99], 0);
    // Asking for 50 bytes is allowed because 100 exist, and the creator's size is what the handle
    // reports.
    Child child([] {
        VNamedSegment segment(QStringLiteral("data"), 50);
        if (!segment.isOk() || segment.created() || segment.size() != 100)
            return 1;
        segment.lock();
        std::strcpy(static_cast<char*>(segment.data()), "from child");
        ::_exit(0); // dies holding the lock
    });
    EXPECT_TRUE(exitedWith(child.wait(), 0));
    // The mutex is robust, so locking succeeds after its owner's death and reports that death.
    ASSERT_TRUE(segment.lock());
    EXPECT_TRUE(segment.previousHolderDied());
    EXPECT_STREQ(static_cast<char*>(segment.data()), "from child");
    segment.unlock();
    // The flag describes the latest lock() only, so a lock taken after a proper unlock clears it.
    ASSERT_TRUE(segment.lock());
    EXPECT_FALSE(segment.previousHolderDied());
    segment.unlock();

    VNamedSegment larger(QStringLiteral("data"), 200);
    EXPECT_FALSE(larger.isOk());
    EXPECT_TRUE(larger.errorString().contains(QStringLiteral("fewer than the 200 asked for")));

    // Sizes whose rounding to whole pages would overflow.
    for (const size_t size : {SIZE_MAX, SIZE_MAX - 10, SIZE_MAX / 2 + 1}) {
        // On a 64-bit system with 4096-byte pages, SIZE_MAX + 4095 wraps to 4094 and would round
        // down to 0 pages. SIZE_MAX / 2 + 1 is 2^63, one more than a signed file size can hold.
        VNamedSegment huge(QStringLiteral("huge"), size);
        EXPECT_FALSE(huge.isOk()) << size;
        EXPECT_TRUE(huge.errorString().contains(QStringLiteral("too large"))) << huge.errorString().toStdString();
    }
}

// However the units come back to a one-unit semaphore after one was released
// through another handle than the one that took it, the count never exceeds
// the maximum: one holder at a time.
TEST_F(VNamedObjectsTest, ReleaseThroughAnotherHandleNeverExceedsTheMaximum)
{
    enum class Return { HandleCloses, ProcessExits, SlotReused };
    for (const Return way : {Return::HandleCloses, Return::ProcessExits, Return::SlotReused}) {
        SCOPED_TRACE(static_cast<int>(way));
        const QString name = QStringLiteral("one%1").arg(static_cast<int>(way));
        // The taker's slot records one unit, and the release through the other handle must strike
        // it. Otherwise the count would go from 0 to 1 on release and to 2 when the taker's slot
        // is given back.
        auto takeThenReleaseElsewhere = [&] {
            auto taker = std::make_unique<VNamedSemaphore>(name, 1, 1);
            VNamedSemaphore releaser(name, 1, 1);
            if (!taker->tryAcquire(1) || !releaser.release(1))
                return 1;
            if (way == Return::HandleCloses) {
                taker.reset();
                return 0;
            }
            ::_exit(0); // leaves both handles to the kernel
        };
        // Stays open throughout, so the object is not started afresh when the child ends, which
        // would hide a wrong count.
        VNamedSemaphore observer(name, 1, 1);
        if (way == Return::HandleCloses) {
            ASSERT_EQ(takeThenReleaseElsewhere(), 0);
        } else {
            Child child(takeThenReleaseElsewhere);
            ASSERT_TRUE(exitedWith(child.wait(), 0));
        }
        // Declared outside the condition so that the handle keeps its slot during the checks
        // below.
        std::unique_ptr<VNamedSemaphore> reuser;
        if (way == Return::SlotReused) // takes the slot the child's taker had
            reuser = std::make_unique<VNamedSemaphore>(name, 1, 1);
        EXPECT_EQ(observer.currentCount(), 1);
        VNamedSemaphore second(name, 1, 1);
        EXPECT_TRUE(observer.tryAcquire(1));
        EXPECT_FALSE(second.tryAcquire(1)) << "a one-unit semaphore admitted two holders";
    }
}

// A child that got the handle through fork() and closes it leaves the
// parent's units taken and the object in place.
TEST_F(VNamedObjectsTest, ForkedChildClosingItsCopyChangesNothing)
{
    auto semaphore = std::make_unique<VNamedSemaphore>(QStringLiteral("forked"), 1, 1);
    ASSERT_TRUE(semaphore->tryAcquire(1));
    Child child([&] {
        // Destroys only the child's copy. The locks belong to the open file that fork() shares, so
        // they last while the parent keeps it open.
        semaphore.reset();
        return 0;
    });
    ASSERT_TRUE(exitedWith(child.wait(), 0));
    EXPECT_TRUE(exists(QStringLiteral("sem.forked")));
    VNamedSemaphore other(QStringLiteral("forked"), 1, 1);
    EXPECT_EQ(other.currentCount(), 0);
    EXPECT_FALSE(other.tryAcquire(1));
}

// Files of objects whose holders all ended without closing are removed by
// the next opener that starts an object afresh.
TEST_F(VNamedObjectsTest, FilesNobodyHoldsAreSwept)
{
    Child child([] {
        VNamedSegment segment(QStringLiteral("left"), 8 << 20);
        VNamedEvent event(QStringLiteral("left"), true, false);
        if (!segment.isOk() || !event.isOk())
            return 1;
        ::_exit(0);
    });
    ASSERT_TRUE(exitedWith(child.wait(), 0));
    // Shows that the file was really left behind, so its absence later is the work of the sweep.
    EXPECT_TRUE(exists(QStringLiteral("shm.left")));
    // Nobody holds "new", so this open starts it afresh and sweeps the directory, whatever the
    // kind of the leftover files.
    VNamedSemaphore semaphore(QStringLiteral("new"), 1, 1);
    ASSERT_TRUE(semaphore.isOk());
    EXPECT_FALSE(exists(QStringLiteral("shm.left")));
    EXPECT_FALSE(exists(QStringLiteral("event.left")));
    EXPECT_TRUE(exists(QStringLiteral("sem.new")));
}

// On a full file system the creation fails with a message; nothing is
// killed by SIGBUS later on.
TEST_F(VNamedObjectsTest, FullFileSystemFailsTheCreation)
{
    VEXO_REQUIRE_ROOT("mounting a small file system needs root");
    const QByteArray mountPoint = dir.file(QStringLiteral("small")).toLocal8Bit();
    ASSERT_EQ(::mkdir(mountPoint.constData(), 0700), 0);
    Child child([&] {
        // The child gets its own mount namespace, then makes every mount private so that the tmpfs
        // does not propagate back to the parent's namespace. The mount goes away with the child.
        // Code 10 keeps a refused mount apart from a library failure.
        if (::unshare(CLONE_NEWNS) != 0
            || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("vexo-test", mountPoint.constData(), "tmpfs", 0, "size=8k,mode=0700") != 0)
            return 10;
        VNamedObjects::setDirectory(QFile::decodeName(mountPoint + "/objects"));
        VNamedSemaphore semaphore(QStringLiteral("s"), 1, 1); // needs more than 8 KiB
        if (semaphore.isOk() || !semaphore.errorString().contains(QStringLiteral("not enough space")))
            return 1;
        VNamedSegment segment(QStringLiteral("big"), 1 << 20);
        if (segment.isOk() || !segment.errorString().contains(QStringLiteral("No space left")))
            return 2;
        return 0;
    });
    const int status = child.wait();
    // A child killed by SIGBUS stops here, before its exit code is read.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == 10) {
        // In CI a mount that cannot be made is a failure, so the test is not skipped there
        // unnoticed.
        if (qgetenv("CI") == "true")
            FAIL() << "cannot mount a private tmpfs";
        GTEST_SKIP() << "cannot mount a private tmpfs here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: semaphore, 2: segment";
}

} // namespace
