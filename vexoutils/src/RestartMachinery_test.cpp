// The restart protocol's logic in one process: two machineries stand for
// two PHP processes (their named-object handles are as separate as two
// processes' would be), and a fake host records how each would end.
#include "RestartMachinery.h"

#include "BackgroundThreads.h"
#include "ConfigWatcherThread.h"
#include "HostControl.h"
#include "VTerminationThread.h"
#include "VNamedEvent.h"
#include "VNamedObjects.h"
#include "VexoTestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vexoutils::RestartMachinery;

class FakeHost : public vexoutils::HostControl
{
public:
    void exitNow() override { ++exits; }
    void askToEnd() override { ++asks; }
    void endAfterRequest() override { ++ends; }
    void endGracefully() override { ++graceful; }

    std::atomic<int> exits{0};
    std::atomic<int> asks{0};
    std::atomic<int> ends{0};
    std::atomic<int> graceful{0};
};

// One stand-in PHP process.
struct Process
{
    Process() : machinery(-1, host, VDebug::STDERR) {}
    bool start(vexoutils::VTerminationThread::Start mode = vexoutils::VTerminationThread::Start::AfterAnyRestart)
    {
        return machinery.start(threads, mode);
    }
    ~Process() { end(); }
    void end()
    {
        threads.stopAndJoin(2000);
        machinery.release();
    }

    FakeHost host;
    BackgroundThreads threads{nullptr};
    RestartMachinery machinery;
};

class RestartMachineryTest : public ::testing::Test
{
protected:
    void SetUp() override { VNamedObjects::setDirectory(dir.file(QStringLiteral("ipc"))); }
    void TearDown() override { VNamedObjects::setDirectory(QString()); }

    vexotest::TempDir dir;
};

// B is asked to end after its request and the restart waits until it has
// ended. Of the processes started meanwhile, one started on its own (C)
// serves at once and is neither waited for nor ended; one forked from a
// template (D), which has the configuration the restart replaces, is ended
// and waited for like B.
TEST_F(RestartMachineryTest, RestartWaitsForTheOthersButNotForLateComers)
{
    using Start = vexoutils::VTerminationThread::Start;
    Process a, b;
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(a.machinery.waitUntilWatching(10000) && b.machinery.waitUntilWatching(10000));
    std::future<bool> restarted = std::async(std::launch::async, [&] { return a.machinery.restart(); });

    ASSERT_TRUE(vexotest::waitFor([&] { return b.host.ends == 1; }, 10000)) << "B was not told to end";
    EXPECT_EQ(b.host.exits + b.host.asks, 0) << "B was cut short";
    ASSERT_TRUE(vexotest::waitFor(
        [] { return VNamedEvent::exists(QStringLiteral("_FCGI_SHUTDOWN_IN_PROGRESS_")); }, 10000));

    Process c, d;
    ASSERT_TRUE(c.start(Start::AfterAnyRestart));
    ASSERT_TRUE(d.start(Start::AtOnce));
    EXPECT_FALSE(c.machinery.waitUntilWatching(0));
    ASSERT_TRUE(vexotest::waitFor([&] { return d.host.ends == 1; }, 10000)) << "D was not told to end";

    b.end();
    EXPECT_EQ(restarted.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
        << "the restart finished while D still held the pool semaphore";
    d.end();
    ASSERT_EQ(restarted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(restarted.get());
    EXPECT_EQ(a.host.graceful, 1);
    EXPECT_EQ(a.host.exits + a.host.ends, 0);
    EXPECT_EQ(b.host.graceful, 0);
    EXPECT_FALSE(VNamedEvent::exists(QStringLiteral("_FCGI_SHUTDOWN_IN_PROGRESS_")));

    // C takes part once the restart has finished, and was not ended.
    EXPECT_TRUE(c.machinery.waitUntilWatching(10000));
    EXPECT_EQ(c.host.exits + c.host.asks + c.host.ends + c.host.graceful, 0);
    // A restart started from C now waits for C's fellow E only.
    Process e;
    ASSERT_TRUE(e.start());
    ASSERT_TRUE(e.machinery.waitUntilWatching(10000));
    std::future<bool> again = std::async(std::launch::async, [&] { return c.machinery.restart(); });
    ASSERT_TRUE(vexotest::waitFor([&] { return e.host.ends == 1; }, 10000));
    e.end();
    ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(again.get());
    EXPECT_EQ(c.host.graceful, 1);
}

TEST_F(RestartMachineryTest, ConfigurationChangeReachesEveryProcess)
{
    auto a = std::make_unique<Process>(), b = std::make_unique<Process>();
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    // Both watchers listen once they have created or opened the event.
    vexotest::waitFor([] { return VNamedEvent::exists(QStringLiteral("ConfigurationChangedEvent")); }, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(a->machinery.isConfigurationChanged());
    a->machinery.setConfigurationChanged();
    EXPECT_TRUE(vexotest::waitFor([&] { return b->machinery.isConfigurationChanged(); }, 10000));
    // A marked itself at once; B marks itself once its watcher has seen
    // the change.
    a.reset();
    EXPECT_TRUE(vexotest::waitFor([&] { return b->machinery.isConfigurationChanged(); }, 10000))
        << "B saw the change and still lives";
    b.reset();
    Process c;
    ASSERT_TRUE(c.start());
    EXPECT_FALSE(c.machinery.isConfigurationChanged());
}

// A stream of the test's own at DBG3, in a file.
class TestLog
{
public:
    explicit TestLog(const vexotest::TempDir& dir)
        : _path(QFile::encodeName(dir.file(QStringLiteral("utils.log"))))
        , _stream(VDebug::registerStream("utils test", _path.constData()))
    {
        VDebug::setDebugLevel(_stream, VDebug::DBG3);
    }
    ~TestLog() { VDebug::unregisterStream(_stream); }
    VDebug::StreamId stream() const { return _stream; }
    QByteArray text() const { return vexotest::readFile(QFile::decodeName(_path)); }

private:
    QByteArray _path;
    VDebug::StreamId _stream;
};

// Whether a process with the old configuration lives: a mark held, none, or
// named objects that cannot be looked at, which is logged and answers false.
TEST_F(RestartMachineryTest, OldConfigurationMarkAndItsErrors)
{
    TestLog log(dir);
    EXPECT_FALSE(vexoutils::checkIfProcessWithOldConfExits(log.stream()));
    {
        VNamedEvent mark(QStringLiteral("ProcessWithOldConf"), true, false);
        ASSERT_TRUE(mark.isOk()) << mark.errorString().toStdString();
        EXPECT_TRUE(vexoutils::checkIfProcessWithOldConfExits(log.stream()));
    }
    EXPECT_FALSE(vexoutils::checkIfProcessWithOldConfExits(log.stream())) << "the mark went with its holder";
    EXPECT_FALSE(log.text().contains("returned error")) << log.text().toStdString();

    // A directory others may write to is refused.
    const QString open = dir.file(QStringLiteral("open"));
    ASSERT_EQ(::mkdir(QFile::encodeName(open).constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    VNamedObjects::setDirectory(open);
    EXPECT_FALSE(vexoutils::checkIfProcessWithOldConfExits(log.stream()));
    const QByteArray text = log.text();
    EXPECT_TRUE(text.contains("DBG3") && text.contains("checkIfProcessWithOldConfExits returned error"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("writable by group or others")) << text.toStdString();
}

// A termination thread that cannot get a handle for its parent says so as
// an error naming the parent, and still serves the restart event.
TEST_F(RestartMachineryTest, AParentThatCannotBeWatchedIsAnError)
{
    const QByteArray logPath = QFile::encodeName(dir.file(QStringLiteral("stderr")));
    vexotest::Child child([&] {
        const int out = ::open(logPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || ::dup2(out, STDERR_FILENO) < 0)
            return 2;
        ::close(out);
        VDebug::setDebugLevel(VDebug::STDERR, VDebug::DBG3);
        vDebug3(VDebug::STDERR) << "the log's clock is set up" << flush;
        auto restartEvent = std::make_shared<VNamedEvent>(QStringLiteral("_FCGI_RESTART_EVENT_"), true, false);
        int stop[2];
        if (!restartEvent->isOk() || ::pipe(stop) != 0)
            return 3;
        ::close(stop[1]); // the module is shutting down at once
        FakeHost host;
        vexoutils::VTerminationThread thread(restartEvent, -1, host, VDebug::STDERR);
        // No descriptor is left to open: the parent's cannot be had.
        const int lowestFree = ::open("/dev/null", O_RDONLY);
        ::close(lowestFree);
        rlimit saved{};
        if (::getrlimit(RLIMIT_NOFILE, &saved) != 0)
            return 4;
        const rlimit limit{static_cast<rlim_t>(lowestFree), saved.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 4;
        thread.run(stop[0]);
        // What runs at exit (a leak checker) may need descriptors.
        ::setrlimit(RLIMIT_NOFILE, &saved);
        return host.exits + host.asks + host.ends + host.graceful == 0 ? 0 : 5;
    });
    const int status = child.wait(20000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const QByteArray text = vexotest::readFile(QFile::decodeName(logPath));
    const QByteArray expected =
        "Unable to get a handle for the parent process " + QByteArray::number(::getpid()) + " . Error  24 (";
    EXPECT_TRUE(text.contains("ERROR") && text.contains(expected)) << text.toStdString();
}

} // namespace
