// The restart protocol's logic in one process: two machineries stand for
// two PHP processes (their named-object handles are as separate as two
// processes' would be), and a fake host records how each would end.
#include "RestartMachinery.h"

#include "BackgroundThreads.h"
#include "HostControl.h"
#include "VNamedEvent.h"
#include "VNamedObjects.h"
#include "VexoTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using vexoutils::RestartMachinery;

class FakeHost : public vexoutils::HostControl
{
public:
    void exitNow() override { ++exits; }
    void askToEnd() override { ++asks; }
    void endGracefully() override { ++graceful; }

    std::atomic<int> exits{0};
    std::atomic<int> asks{0};
    std::atomic<int> graceful{0};
};

// One stand-in PHP process.
struct Process
{
    Process() : machinery(-1, host, VDebug::STDERR) {}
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

TEST_F(RestartMachineryTest, RestartWaitsUntilTheOthersHaveEnded)
{
    Process a, b;
    ASSERT_TRUE(a.machinery.start(a.threads));
    ASSERT_TRUE(b.machinery.start(b.threads));
    std::future<bool> restarted = std::async(std::launch::async, [&] { return a.machinery.restart(); });

    ASSERT_TRUE(vexotest::waitFor([&] { return b.host.exits == 1; }, 10000)) << "B was not told to end";
    EXPECT_TRUE(vexotest::waitFor(
        [] { return VNamedEvent::exists(QStringLiteral("_FCGI_SHUTDOWN_IN_PROGRESS_")); }, 10000));
    EXPECT_EQ(restarted.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout)
        << "the restart finished while B still held the pool semaphore";
    // B's process ends.
    b.end();
    ASSERT_EQ(restarted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(restarted.get());
    EXPECT_EQ(a.host.graceful, 1);
    EXPECT_EQ(a.host.exits, 0);
    EXPECT_EQ(b.host.graceful, 0);
    EXPECT_FALSE(VNamedEvent::exists(QStringLiteral("_FCGI_SHUTDOWN_IN_PROGRESS_")));

    // A machinery started afterwards finds the restart event reset.
    Process c;
    ASSERT_TRUE(c.machinery.start(c.threads));
    EXPECT_FALSE(vexotest::waitFor([&] { return c.host.exits != 0; }, 500));
}

TEST_F(RestartMachineryTest, ConfigurationChangeReachesEveryProcess)
{
    auto a = std::make_unique<Process>(), b = std::make_unique<Process>();
    ASSERT_TRUE(a->machinery.start(a->threads));
    ASSERT_TRUE(b->machinery.start(b->threads));
    // Both watchers listen once they have created or opened the event.
    vexotest::waitFor([] { return VNamedEvent::exists(QStringLiteral("ConfigurationChangedEvent")); }, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(a->machinery.isConfigurationChanged());
    a->machinery.setConfigurationChanged();
    EXPECT_TRUE(vexotest::waitFor([&] { return b->machinery.isConfigurationChanged(); }, 10000));
    a.reset();
    EXPECT_TRUE(b->machinery.isConfigurationChanged()) << "B saw the change and still lives";
    b.reset();
    Process c;
    ASSERT_TRUE(c.machinery.start(c.threads));
    EXPECT_FALSE(c.machinery.isConfigurationChanged());
}

} // namespace
