// The load-balancing protocol over pools filled by a launcher whose process
// creator only pretends to start processes.
#include "veAwaitLauncherTurn.h"
#include "veConfig.h"
#include "veFakeConnectionFactory.h"
#include "veFakeProcessCreator.h"
#include "vePHPProcessPoolImpl.h"
#include "vePHPProcessPoolsMaintainerImpl.h"
#include "vePlatformToolkit.h"
#include "veProcess.h"
#include "veProcessCreator.h"
#include "veProcessLauncher.h"
#include "veProcessPoolCreatorImpl.h"
#include "veProcessPoolDescriptorImpl.h"
#include "veSleepingChild.h"
#include "veTestLog.h"
#include "veWatchDog.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <csignal>
#include <unistd.h>

namespace {

// Runs the real maintainer, launcher and pools against process creators that replace the operating
// system's part, then checks hand-out, growth, replacement and shutdown. A test asks the
// maintainer for a connection, and the launcher's thread starts processes through the creator and
// enters them into the pool. Counters in the creators and captured log text show what that thread
// did. Since it works beside the test, results are polled with a limit instead of being read at
// once. The last test uses a pool alone, without threads.
constexpr const char* Php = "application/x-httpd-php";

class vePHPProcessPoolsMaintainerTest : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running without a directory for the sockets.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    // Stops the threads while the config and both creators are still alive, as members are
    // destroyed after this.
    void TearDown() override { m_maintainer.stop(); }

    // Starts a maintainer with a single pool and returns once its initial processes are ready for
    // requests. The launcher's limit is start plus extra: (1, 0) never grows, while (1, 5) may
    // reach six processes.
    void startWith(int start, int extra)
    {
        auto* descriptor = new veProcessPoolDescriptorImpl();
        descriptor->setMimeType(Php);
        descriptor->setCommandLine("/usr/bin/php-cgi8.2");
        descriptor->setIpcDir(QFile::encodeName(m_dir.path()));
        descriptor->setStartCount(start);
        descriptor->setExtraCount(extra);
        m_config.addPoolDescriptor(descriptor);
        // A failed assertion returns from this helper, not from the calling test.
        ASSERT_TRUE(m_maintainer.start(m_config));
        waitForFree(start);
    }

    void waitForFree(int count)
    {
        auto* pool = static_cast<vePHPProcessPoolImpl*>(m_maintainer.findPool(Php));
        pool->awaitFreeConnections(count, 60000);
        // Nothing more comes: the launcher has done what it was asked.
        veAwaitLauncherTurn(*m_maintainer.launcher());
        ASSERT_EQ(pool->freeConnectionCount(), count);
    }

    QTemporaryDir m_dir;
    veConfig m_config;
    veFakeProcessCreator m_processes;
    veProcessPoolCreatorImpl m_pools;
    vePlatformToolkit m_platform{QByteArray()};
    veFakeConnectionFactory m_connections;
    vePHPProcessPoolsMaintainerImpl m_maintainer{m_pools, m_processes, m_connections, m_platform.monitorFactory(),
                                                 m_platform.clock()};
};

TEST_F(vePHPProcessPoolsMaintainerTest, SecondRequestWaitsForTheOnlyProcess)
{
    veTestLog log;
    startWith(1, 0);
    veConnectionRef first = m_maintainer.getFreeConnection(Php, 1000);
    ASSERT_NE(first, nullptr);

    auto second = std::async(std::launch::async, [this] { return m_maintainer.getFreeConnection(Php, 600000); });
    ASSERT_TRUE(static_cast<vePHPProcessPoolImpl*>(m_maintainer.findPool(Php))->awaitWaiters(1, 60000));
    EXPECT_TRUE(m_maintainer.returnConnection(Php, first));
    veConnectionRef again = second.get();
    EXPECT_EQ(again, first) << "the returned connection goes to the waiting request";

    // Now nothing is free and the pool may not grow: the time-out ends it.
    EXPECT_EQ(m_maintainer.getFreeConnection(Php, 30), nullptr);
    EXPECT_EQ(m_processes.created.load(), 1);
    const QByteArray text = log.text();
    EXPECT_TRUE(text.contains("Error: Could not locate a free PHP process from the \"application/x-httpd-php\" pool "
                              "within the 'Connection Timeout'.\n"));
    EXPECT_TRUE(text.contains("\"application/x-httpd-php\" process pool - request for a new connection within 0 "
                              "seconds.\n"));
}

TEST_F(vePHPProcessPoolsMaintainerTest, NoProcessIsAskedForAtTheMaximum)
{
    startWith(1, 0);
    veConnectionRef held = m_maintainer.getFreeConnection(Php, 1000);
    ASSERT_NE(held, nullptr);
    // Created after the pool has filled, so that the count below covers the three requests that
    // time out and not the start.
    veTestLog log;
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(m_maintainer.getFreeConnection(Php, 20), nullptr);
    // A request that the launcher would drop is not posted at all.
    m_maintainer.returnConnection(Php, held);
    // This is the text launchProcess logs when it turns a request down at the limit. With one
    // process and a limit of 1 + 0, any add request reaching it would leave that line.
    EXPECT_EQ(log.count("already at maximum allowed count."), 0);
    EXPECT_EQ(m_processes.created.load(), 1);
}

TEST_F(vePHPProcessPoolsMaintainerTest, OneAddRequestAtATimeWhileGrowing)
{
    startWith(1, 5);
    veConnectionRef first = m_maintainer.getFreeConnection(Php, 1000);
    ASSERT_NE(first, nullptr);
    vePHPProcessPool* pool = m_maintainer.findPool(Php);
    // A pending request blocks the next one until the launcher took it.
    ASSERT_TRUE(pool->markAddPending());
    EXPECT_FALSE(pool->markAddPending());
    // Normally the launcher clears the mark when it runs the add request. Nothing was posted here,
    // so the test clears it; otherwise the next request could not ask for a process and would wait
    // in vain.
    pool->clearAddPending();
    veConnectionRef second = m_maintainer.getFreeConnection(Php, 600000);
    EXPECT_NE(second, nullptr);
    // Six processes are allowed, yet one unmet request adds just one.
    EXPECT_EQ(m_processes.created.load(), 2);
}

// The successor of a process starts when its last request is handed out,
// before that process ends.
TEST_F(vePHPProcessPoolsMaintainerTest, SuccessorStartsWithTheLastRequest)
{
    startWith(1, 0);
    vePHPProcessPool* pool = m_maintainer.findPool(Php);
    veConnectionRef connection = m_maintainer.getFreeConnection(Php, 1000);
    ASSERT_NE(connection, nullptr);
    connection->setRequestLimit(2);
    connection->countRequest();
    EXPECT_TRUE(m_maintainer.returnConnection(Php, connection));
    veConnectionRef last = m_maintainer.getFreeConnection(Php, 1000);
    ASSERT_EQ(last, connection);
    EXPECT_TRUE(last->isLeavingPool());
    veAwaitLauncherTurn(*m_maintainer.launcher());
    EXPECT_EQ(pool->processCount(), 2) << "the successor runs beside the retiring process";
    EXPECT_EQ(pool->activeProcessCount(), 1);
    EXPECT_EQ(m_processes.created.load(), 2);
}

// The same pool as startWith sets up, for tests that build their own config and maintainer.
static void addPhpPool(veConfig& config, const QTemporaryDir& dir, int start, int extra)
{
    auto* descriptor = new veProcessPoolDescriptorImpl();
    descriptor->setMimeType(Php);
    descriptor->setCommandLine("/usr/bin/php-cgi8.2");
    descriptor->setIpcDir(QFile::encodeName(dir.path()));
    descriptor->setStartCount(start);
    descriptor->setExtraCount(extra);
    config.addPoolDescriptor(descriptor);
}

// Processes that are real children ("sleep"), watched by the real watchdog,
// so that the test can end them from outside.
class SleepingProcessCreator : public veFakeProcessCreator
{
public:
    // Without this, replacements still asleep would outlive the test by up to 600 seconds. The
    // creator has to outlive the maintainer, so that no start adds a pid during this loop.
    ~SleepingProcessCreator() override
    {
        for (int pid : pids())
            ::kill(pid, SIGKILL);
    }

    bool createProcess(vePHPProcess* process, veProcessConnection*, const std::function<bool()>&) override
    {
        const pid_t pid = veStartSleepingChild(process);
        if (pid == 0)
            return false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_pids.push_back(pid);
        }
        counted(created);
        return true;
    }

    // Returns a copy, so that the caller can loop over it without the lock while the launcher's
    // thread adds replacements.
    std::vector<int> pids()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_pids;
    }

private:
    std::mutex m_lock;
    std::vector<int> m_pids;
};

// The pool fills to its start count and, when all its processes end at
// once, back to it: never short of it and never past it.
TEST(vePHPProcessPoolsMaintainerRefillTest, PoolIsRefilledToItsStartCount)
{
    veTestLog log;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    veConfig config;
    addPhpPool(config, dir, 3, 1);
    SleepingProcessCreator processes;
    veProcessPoolCreatorImpl pools;
    vePlatformToolkit platform{QByteArray()};
    veFakeConnectionFactory connections;
    vePHPProcessPoolsMaintainerImpl maintainer(pools, processes, connections, platform.monitorFactory(),
                                               platform.clock());
    ASSERT_TRUE(maintainer.start(config));
    vePHPProcessPool* pool = maintainer.findPool(Php);
    // Once the last process expected has been created and the launcher has
    // done what it was asked since, no further one is on its way.
    auto waitFor = [&](int created, int count) {
        processes.awaitCount(processes.created, created);
        veAwaitLauncherTurn(*maintainer.launcher());
        EXPECT_EQ(pool->processCount(), count);
        EXPECT_EQ(processes.created.load(), created);
    };
    waitFor(3, 3);
    for (int pid : processes.pids())
        ::kill(pid, SIGKILL);
    waitFor(6, 3);
    maintainer.stop();
}

// The idle connection of a process that ended leaves the free queue with
// the process: the next request gets a live one, not a bad one to throw
// away.
TEST(vePHPProcessPoolsMaintainerRefillTest, ConnectionOfAnEndedProcessLeavesTheFreeQueue)
{
    veTestLog log;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    veConfig config;
    addPhpPool(config, dir, 2, 0);
    SleepingProcessCreator processes;
    veProcessPoolCreatorImpl pools;
    vePlatformToolkit platform{QByteArray()};
    veFakeConnectionFactory connections;
    vePHPProcessPoolsMaintainerImpl maintainer(pools, processes, connections, platform.monitorFactory(),
                                               platform.clock());
    ASSERT_TRUE(maintainer.start(config));
    auto* pool = static_cast<vePHPProcessPoolImpl*>(maintainer.findPool(Php));
    pool->awaitFreeConnections(2, 60000);
    ASSERT_EQ(pool->freeConnectionCount(), 2);
    const std::vector<int> first = processes.pids();
    ASSERT_EQ(::kill(first[0], SIGKILL), 0);
    pool->awaitProcesses([&] { return !pool->pids().contains(first[0]); }, 60000);
    ASSERT_FALSE(pool->pids().contains(first[0]));
    // Its successor may already be in; the dead one's connection is not.
    for (int i = 0; i < 2; ++i) {
        veConnectionRef connection = maintainer.getFreeConnection(Php, 10000);
        ASSERT_NE(connection, nullptr);
        EXPECT_FALSE(connection->isBad());
    }
    EXPECT_FALSE(log.text().contains("A bad connection")) << log.text().constData();
    maintainer.stop();
}

TEST_F(vePHPProcessPoolsMaintainerTest, PoolGrowsOnDemandUpToItsMaximum)
{
    // The limit is 1 + 2 = 3. The first request takes the process started here, the next two each
    // need a new one, and a fourth finds nothing.
    startWith(1, 2);
    std::vector<veConnectionRef> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(m_maintainer.getFreeConnection(Php, 600000));
        ASSERT_NE(held.back(), nullptr);
    }
    EXPECT_EQ(m_processes.created.load(), 3);
    EXPECT_EQ(m_maintainer.getFreeConnection(Php, 20), nullptr);
    EXPECT_EQ(m_maintainer.findPool(Php)->processCount(), 3);
}

TEST_F(vePHPProcessPoolsMaintainerTest, BadConnectionsNeverReachARequest)
{
    veTestLog log;
    startWith(2, 0);
    veConnectionRef first = m_maintainer.getFreeConnection(Php, 1000);
    veConnectionRef second = m_maintainer.getFreeConnection(Php, 1000);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    // One goes bad while in use, the other while waiting in the queue (its
    // process ended).
    first->markBad();
    EXPECT_TRUE(m_maintainer.returnConnection(Php, first));
    EXPECT_TRUE(m_maintainer.returnConnection(Php, second));
    second->markBad();

    EXPECT_EQ(m_maintainer.getFreeConnection(Php, 30), nullptr) << "both are bad and the pool is at its maximum";
    const QByteArray text = log.text();
    EXPECT_TRUE(text.contains("Debug: LB has received a bad connection. Sending it to inspection.\n"));
    EXPECT_TRUE(text.contains("Debug: A bad connection \"" + second->name() +
                              "\" detected. Cleaning up and trying to fetch a new one.\n"));
    // The launcher asked the process behind the connection that went bad in
    // use to end, so that the pool can replace it.
    m_processes.awaitCount(m_processes.shutdownRequests, 2);
    EXPECT_EQ(m_processes.shutdownRequests.load(), 2);
}

TEST_F(vePHPProcessPoolsMaintainerTest, UnknownMimeTypes)
{
    veTestLog log;
    startWith(1, 0);
    // An unknown type throws when a connection is asked for, but is just logged and answered with
    // false when one is given back.
    EXPECT_THROW(m_maintainer.getFreeConnection("text/plain", 10), veInvalidMimeTypeException);
    veConnectionRef connection = m_maintainer.getFreeConnection(Php, 1000);
    EXPECT_FALSE(m_maintainer.returnConnection("text/plain", connection));
    EXPECT_TRUE(log.text().contains(
        "Error: Bad mime type for connection - text/plain. Cannot place it as a free connection.\n"));
    EXPECT_EQ(m_maintainer.loadBalancer(), &m_maintainer);
}

// A process creator whose start hangs until the test lets it go on.
class HangingProcessCreator : public veFakeProcessCreator
{
public:
    bool createProcess(vePHPProcess* process, veProcessConnection* connection,
                       const std::function<bool()>& stopRequested) override
    {
        m_entered.set_value();
        m_release.get_future().wait();
        const bool created = veFakeProcessCreator::createProcess(process, connection, stopRequested);
        m_returned = true;
        return created;
    }
    void waitUntilEntered() { m_entered.get_future().wait(); }
    void release() { m_release.set_value(); }
    bool returned() const { return m_returned; }

private:
    std::promise<void> m_entered;
    std::promise<void> m_release;
    std::atomic<bool> m_returned{false};
};

// A launcher that does not end in time may still go on: the watchdog it
// posts to, and the pool it fills, must then still be there.
TEST(vePHPProcessPoolsMaintainerStopTest, LauncherOverrunningItsJoinKeepsWhatItUses)
{
    veTestLog log;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    veConfig config;
    addPhpPool(config, dir, 1, 0);

    HangingProcessCreator processes;
    veProcessPoolCreatorImpl pools;
    vePlatformToolkit platform{QByteArray()};
    veFakeConnectionFactory connections;
    vePHPProcessPoolsMaintainerImpl maintainer(pools, processes, connections, platform.monitorFactory(),
                                               platform.clock());
    maintainer.setStopWait(50);
    ASSERT_TRUE(maintainer.start(config));
    processes.waitUntilEntered();
    veProcessLauncher* launcher = maintainer.launcher();
    veWatchDog* watchdog = maintainer.watchdog();
    vePHPProcessPool* pool = maintainer.findPool(Php);

    maintainer.stop();
    EXPECT_TRUE(log.text().contains("The process launcher did not stop within 50 ms; leaving it behind."));
    EXPECT_EQ(maintainer.launcher(), nullptr);
    EXPECT_EQ(maintainer.watchdog(), nullptr);

    // The launcher finishes its start, sees that it was stopped and gives
    // the new process up: nothing enters the pool it left behind.
    processes.release();
    EXPECT_TRUE(launcher->stopAndWait(60000));
    EXPECT_TRUE(processes.returned());
    EXPECT_EQ(pool->processCount(), 0);
    EXPECT_EQ(pool->startingCount(), 0);

    // Everything left behind can be taken down once its threads ended.
    delete launcher;
    delete watchdog;
    while (pool->takeProcess())
        ;
    delete pool;
}

TEST(vePHPProcessPoolTest, RemovingAnUnknownProcessChangesNothing)
{
    veTestLog log;
    vePHPProcessPoolImpl pool;
    veProcessPoolDescriptorImpl descriptor;
    descriptor.setMimeType(Php);
    pool.setDescriptor(&descriptor);
    auto known = std::make_unique<vePHPProcess>("/bin/true", nullptr, QByteArray(), false);
    known->setPid(41);
    vePHPProcess* knownProcess = known.get();
    vePHPProcess stranger("/bin/true", nullptr, QByteArray(), false);
    stranger.setPid(42);
    vePHPProcess samePid("/bin/true", nullptr, QByteArray(), false);
    samePid.setPid(41);
    pool.addProcess(std::move(known));
    EXPECT_EQ(pool.removeProcess(&stranger), nullptr);
    EXPECT_EQ(pool.removeProcess(&samePid), nullptr) << "another process that had the same pid";
    EXPECT_EQ(pool.processCount(), 1);
    EXPECT_EQ(pool.removeProcess(knownProcess).get(), knownProcess);
    EXPECT_EQ(pool.takeProcess(), nullptr);
    EXPECT_EQ(log.count("Error: Unable to remove process 42.\n"), 1);
    EXPECT_EQ(log.count("Error: Unable to remove process 41.\n"), 1);
}

} // namespace
