// Watches real short-lived processes.
#include "veProcess.h"
#include "veProcessMonitor.h"
#include "vePlatformToolkit.h"
#include "veProcessMonitorFactory.h"
#include "veWatchDog.h"
#include "veWatchDogListener.h"
#include "veWatchDogRequest.h"

#include <gtest/gtest.h>

#include <QMap>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace {

// Records every exit it is told of.
class RecordingListener : public veWatchDogListener
{
public:
    void onProcessExit(veWatchDogRequestAdd* request) override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Appends instead of assigning, so that a second report for the same pid stays visible
            // to the test.
            m_exits[request->process()->pid()].append(request->process()->exitCode());
        }
        // The listener owns the request by now; the process it points to is only borrowed and
        // stays with the test.
        delete request;
        m_changed.notify_all();
    }

    // Waits until `count` processes have been reported.
    bool waitFor(int count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // Counts distinct pids, one map key each, so a process reported twice does not make up for
        // one not reported.
        return m_changed.wait_for(guard, std::chrono::seconds(60), [&] { return m_exits.size() >= count; });
    }

    QMap<int, QList<int>> exits()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_exits;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    QMap<int, QList<int>> m_exits;
};

// Children that run until the test closes their standard input.
class Children
{
public:
    // Close-on-exec keeps the write end out of the children. If one inherited it, the children
    // would not see the end of their input after release.
    Children() { EXPECT_EQ(::pipe2(m_input, O_CLOEXEC), 0); }
    ~Children() { release(); }

    std::unique_ptr<vePHPProcess> spawn()
    {
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // The copy made on descriptor 0 does not carry close-on-exec, so the read end survives the
        // exec as the child's standard input.
        posix_spawn_file_actions_adddup2(&files, m_input[0], 0);
        char* argv[] = {const_cast<char*>("/bin/cat"), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, "/bin/cat", &files, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&files);
        auto process = std::make_unique<vePHPProcess>("/bin/cat", nullptr, QByteArray(), false);
        process->setPid(pid);
        // Opened while the child is not yet reaped, so the handle goes on naming this very
        // process, even after it has ended.
        process->setHandle(::pidfd_open(pid, 0));
        return process;
    }

    // Every child sees the end of its input and exits with 0.
    void release()
    {
        for (int& fd : m_input)
            if (fd >= 0) {
                ::close(fd);
                // Marks the end as closed, because the destructor calls release again after a test
                // has done so.
                fd = -1;
            }
    }

private:
    int m_input[2] = {-1, -1};
};

TEST(veWatchDogTest, SixtyFiveProcessesNeedTwoMonitorsAndAreEachReportedOnce)
{
    constexpr int Count = 65;
    RecordingListener listener;
    Children children;
    // Declared before the watchdog and therefore destroyed after it, since the requests only
    // borrow the processes.
    std::vector<std::unique_ptr<vePHPProcess>> processes;
    for (int i = 0; i < Count; ++i)
        processes.push_back(children.spawn());

    vePlatformToolkit platform{QByteArray()};
    veWatchDog watchdog(platform.monitorFactory());
    ASSERT_TRUE(watchdog.start());
    for (auto& process : processes)
        watchdog.post(new veWatchDogRequestAdd(&listener, process.get()));
    // All are still running, so the first monitor refuses the 65th.
    for (int attempt = 0; attempt < 6000 && (watchdog.monitorCount() < 2 || watchdog.monitorAt(1)->watchedCount() < 1);
         ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above polls for up to 6000 x 10 ms, one minute. It tests the count first because
    // monitorAt(1) is null until a second monitor exists. The 65 processes must then be split 64 +
    // 1.
    ASSERT_EQ(watchdog.monitorCount(), 2);
    EXPECT_EQ(watchdog.monitorAt(0)->watchedCount(), 64);
    EXPECT_EQ(watchdog.monitorAt(1)->watchedCount(), 1);

    children.release();
    ASSERT_TRUE(listener.waitFor(Count));
    // Stopped explicitly, because the destructor requires that the monitors have been stopped
    // before.
    EXPECT_TRUE(watchdog.stopAndWait(60000));
    EXPECT_EQ(watchdog.monitorCount(), 0) << "the watchdog's end stops and destroys its monitors";

    const auto exits = listener.exits();
    EXPECT_EQ(exits.size(), Count);
    for (auto& process : processes) {
        // A list of one 0 means a single report with exit code 0; a second report would make it
        // {0, 0}, and a missing one an empty list.
        EXPECT_EQ(exits.value(process->pid()), QList<int>{0}) << "pid " << process->pid();
        // Collected by the monitor: no zombie is left.
        EXPECT_EQ(::waitpid(process->pid(), nullptr, WNOHANG), -1);
        // ECHILD says there is no such child left to wait for; a running child would have given 0
        // above, and a zombie its pid.
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST(veWatchDogTest, StatusCollectedElsewhereIsReportedAsUnknown)
{
    RecordingListener listener;
    Children children;
    auto process = children.spawn();
    children.release();
    // Reaps the child before a monitor can, so its exit status is gone when the watchdog looks.
    // The release has to come first, or this wait would block on a child still reading.
    ASSERT_EQ(::waitpid(process->pid(), nullptr, 0), process->pid());

    vePlatformToolkit platform{QByteArray()};
    veWatchDog watchdog(platform.monitorFactory());
    ASSERT_TRUE(watchdog.start());
    watchdog.post(new veWatchDogRequestAdd(&listener, process.get()));
    ASSERT_TRUE(listener.waitFor(1));
    EXPECT_EQ(listener.exits().value(process->pid()), QList<int>{veProcess::UnknownExitCode});
    EXPECT_TRUE(watchdog.stopAndWait(60000));
}

TEST(veWatchDogTest, MonitorKeepsOneEntryPerHandleAndAtMostSixtyFour)
{
    RecordingListener listener;
    Children children;
    vePlatformToolkit platform{QByteArray()};
    // The test uses this monitor directly and does not start it, so the counts below follow from
    // addProcess alone.
    const std::unique_ptr<veProcessMonitor> made = platform.monitorFactory().create(100);
    ASSERT_NE(made, nullptr);
    veProcessMonitor& monitor = *made;

    std::vector<std::unique_ptr<vePHPProcess>> processes;
    for (int i = 0; i < veProcessMonitor::Capacity + 1; ++i)
        processes.push_back(children.spawn());
    auto* first = new veWatchDogRequestAdd(&listener, processes[0].get());
    // Same process and so same handle: this request replaces the first one's entry instead of
    // taking a second place.
    auto* again = new veWatchDogRequestAdd(&listener, processes[0].get());
    EXPECT_TRUE(monitor.addProcess(first));
    EXPECT_TRUE(monitor.addProcess(again)); // the monitor destroys `first`
    EXPECT_EQ(monitor.watchedCount(), 1);
    // Starts at 1 because process 0 is already watched: 1 + 63 fills the 64 places.
    for (int i = 1; i < veProcessMonitor::Capacity; ++i)
        EXPECT_TRUE(monitor.addProcess(new veWatchDogRequestAdd(&listener, processes[static_cast<size_t>(i)].get())));
    // Can live on the stack because a refused request stays with its caller; an accepted one
    // passes to the monitor.
    veWatchDogRequestAdd refused(&listener, processes.back().get());
    EXPECT_FALSE(monitor.addProcess(&refused));
    EXPECT_EQ(monitor.watchedCount(), veProcessMonitor::Capacity);

    // Ends the children's input before waiting for them, as they run until then.
    children.release();
    for (auto& process : processes)
        process->waitForExitCode();
}

TEST(veWatchDogTest, StoppingAWatchDogThatNeverRanSucceeds)
{
    vePlatformToolkit platform{QByteArray()};
    veWatchDog watchdog(platform.monitorFactory());
    // No thread was started, so there is nothing to wait for and a time-out of 0 is enough.
    EXPECT_TRUE(watchdog.stopAndWait(0));
}

} // namespace
