// The launcher's timed decisions, driven by a manual clock: which idle
// processes it ends, and when a process asked to end is killed.
#include "veAwaitLauncherTurn.h"
#include "veFakeConnectionFactory.h"
#include "veManualClock.h"
#include "vePHPProcessPoolImpl.h"
#include "veProcess.h"
#include "veProcessCreator.h"
#include "veProcessLauncher.h"
#include "veProcessMonitor.h"
#include "veProcessMonitorFactory.h"
#include "veProcessPoolDescriptorImpl.h"
#include "veSleepingChild.h"
#include "veWatchDog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <mutex>
#include <vector>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* Php = "application/x-httpd-php";

// Never asked for a monitor: the launcher's watchdog is not started.
class NoMonitors : public veProcessMonitorFactory
{
public:
    std::unique_ptr<veProcessMonitor> create(unsigned int) override { return nullptr; }
};

// Starts a real child ("sleep") for each process only where asked to, so
// that a kill can be seen; otherwise a made-up pid. Whether a process runs
// is what the test says, and every request to end is recorded.
class ScriptedProcessCreator : public veProcessCreator
{
public:
    explicit ScriptedProcessCreator(bool realChildren) : m_realChildren(realChildren) {}
    ~ScriptedProcessCreator() override
    {
        for (int pid : m_children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    bool createProcess(vePHPProcess* process, veProcessConnection* connection, const std::function<bool()>&) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_realChildren) {
            process->setPid(m_nextPid);
            m_connections[m_nextPid++] = connection;
            return true;
        }
        const pid_t pid = veStartSleepingChild(process);
        if (pid == 0)
            return false;
        m_children.push_back(pid);
        m_connections[pid] = connection;
        return true;
    }
    bool requestShutdown(vePHPProcess* process) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_askedToEnd.push_back(process->pid());
        return true;
    }
    bool isRunning(vePHPProcess* process) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_ended.count(process->pid()) == 0;
    }
    void terminate(vePHPProcess*) override {}
    int exitCode(vePHPProcess*) override { return 0; }

    void markEnded(int pid)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ended[pid] = true;
    }
    std::vector<int> askedToEnd()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_askedToEnd;
    }
    // The pid of the process started on the connection, -1 for none.
    int pidOf(const veConnectionRef& connection)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& [pid, started] : m_connections)
            if (started == connection.get())
                return pid;
        return -1;
    }
    veProcessConnection* connectionOf(int pid)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_connections.at(pid);
    }

private:
    std::mutex m_lock;
    bool m_realChildren;
    int m_nextPid = 100000;
    std::vector<int> m_children;
    std::vector<int> m_askedToEnd;
    std::map<int, bool> m_ended;
    std::map<int, veProcessConnection*> m_connections; // by pid
};

struct Rig
{
    Rig(int startCount, int extraCount, int idleTimeoutS, bool realChildren) : processes(realChildren)
    {
        descriptor.setMimeType(Php);
        descriptor.setCommandLine("/usr/bin/php-cgi8.2");
        descriptor.setStartCount(startCount);
        descriptor.setExtraCount(extraCount);
        descriptor.setIdleTimeout(idleTimeoutS);
        pool.setDescriptor(&descriptor);
    }
    ~Rig() { launcher.stopAndWait(60000); }

    void waitForOneTurn() { veAwaitLauncherTurn(launcher); }

    veManualClock clock{1000};
    veFakeConnectionFactory connections;
    NoMonitors monitors;
    ScriptedProcessCreator processes;
    veProcessPoolDescriptorImpl descriptor;
    vePHPProcessPoolImpl pool{clock};
    veWatchDog watchdog{monitors};
    veProcessLauncher launcher{&watchdog, processes, connections, clock};
};

// Takes the pool's free connections, most recently returned first.
std::vector<veConnectionRef> takeAll(vePHPProcessPool& pool)
{
    std::vector<veConnectionRef> taken;
    while (veConnectionRef connection = pool.tryFreeConnection())
        taken.push_back(connection);
    return taken;
}

// Idle processes above the start count end once they have been idle for
// the pool's idle time-out, the longest idle first; a process idle for less
// stays, and so do the processes of the start count however long they idle.
TEST(veProcessLauncherIdleTest, ProcessesAboveTheStartCountEndOnceIdleForTheTimeOut)
{
    Rig rig(1, 3, 2, false);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(rig.launcher.launchProcess(&rig.pool));
    ASSERT_EQ(rig.pool.freeConnectionCount(), 3);

    // All returned at 1000; two of them come back later, at 2000 and 2500.
    std::vector<veConnectionRef> free = takeAll(rig.pool);
    ASSERT_EQ(free.size(), 3u);
    std::vector<int> pids;
    for (const veConnectionRef& connection : free)
        pids.push_back(rig.processes.pidOf(connection));
    for (size_t i = 0; i < free.size(); ++i) {
        if (i == 1)
            rig.clock.advanceMs(1000);
        if (i == 2)
            rig.clock.advanceMs(500);
        rig.pool.putFreeConnection(free[i]);
    }
    const int oldest = pids[0], middle = pids[1], newest = pids[2];

    struct Step
    {
        int64_t atMs;
        std::vector<int> askedToEnd;
    };
    const std::vector<Step> steps = {
        {2999, {}},                       // the oldest has idled 1999 ms
        {3000, {oldest}},                 // 2000 ms: it ends; the middle one has idled 1000 ms
        {3999, {oldest}},                 //
        {4000, {oldest, middle}},         // the middle one's 2000 ms
        {60000, {oldest, middle}},        // the newest is the pool's start count
    };
    for (const Step& step : steps) {
        rig.clock.setMs(step.atMs);
        rig.launcher.reapIdleProcesses();
        EXPECT_EQ(rig.processes.askedToEnd(), step.askedToEnd) << "at " << step.atMs << " ms";
    }
    EXPECT_FALSE(rig.processes.connectionOf(newest)->isBad());
    EXPECT_TRUE(rig.processes.connectionOf(oldest)->isBad());
    EXPECT_TRUE(rig.processes.connectionOf(middle)->isLeavingPool()) << "no longer counted toward the pool";
    EXPECT_EQ(rig.pool.activeProcessCount(), 1);
}

// A pool without an idle time-out keeps its extra processes.
TEST(veProcessLauncherIdleTest, NoTimeOutEndsNothing)
{
    Rig rig(0, 2, 0, false);
    ASSERT_TRUE(rig.launcher.launchProcess(&rig.pool));
    rig.clock.advanceMs(24 * 3600 * 1000);
    rig.launcher.reapIdleProcesses();
    EXPECT_TRUE(rig.processes.askedToEnd().empty());
}

// Whether the child was killed. A kill takes effect a little after it is
// sent: where one is expected, its end is waited for (at most 10 s).
bool killedWithinTheTurn(int pid, bool expectKilled)
{
    if (expectKilled) {
        const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        pollfd ended{handle, POLLIN, 0};
        ::poll(&ended, 1, 10000);
        ::close(handle);
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0)
        return false;
    return info.si_pid == pid && info.si_code == CLD_KILLED && info.si_status == SIGKILL;
}

struct EscalationCase
{
    const char* name;
    bool retiring;        // ends by itself after its last request
    bool endsInTime;      // has ended when the grace is over
    int asksBeforeKill;   // how many times it is asked to end
    int gracePeriods;     // grace periods the clock is moved on by
    bool killed;
};

void PrintTo(const EscalationCase& c, std::ostream* out)
{
    *out << c.name;
}

class veProcessLauncherEscalationTest : public ::testing::TestWithParam<EscalationCase>
{
};

// A process asked to end that has not ended within its grace is killed; one
// that ended in time is not. A retiring process is first given a grace to
// end by itself, then asked, then killed.
TEST_P(veProcessLauncherEscalationTest, AskedThenKilledOnlyWhenOverdue)
{
    const EscalationCase& c = GetParam();
    Rig rig(1, 0, 0, true);
    ASSERT_TRUE(rig.launcher.start());
    rig.launcher.post(new veProcessLauncherAddProcess(&rig.pool));
    const veConnectionRef connection = rig.pool.getFreeConnection(60000);
    ASSERT_NE(connection, nullptr);
    const int pid = rig.processes.pidOf(connection);
    ASSERT_GT(pid, 0);

    rig.launcher.post(new veProcessLauncherBadConnection(connection, &rig.pool, c.retiring));
    rig.waitForOneTurn();
    if (c.endsInTime)
        rig.processes.markEnded(pid);
    for (int period = 0; period < c.gracePeriods; ++period) {
        rig.clock.advanceMs(period == 0 ? veProcessLauncher::RetireGraceMs - 1 : 1);
        rig.waitForOneTurn();
        if (period == 0) {
            EXPECT_FALSE(killedWithinTheTurn(pid, false)) << "1 ms before the grace is over";
        }
        rig.clock.advanceMs(period == 0 ? 1 : veProcessLauncher::RetireGraceMs - 1);
        rig.waitForOneTurn();
    }
    EXPECT_EQ(killedWithinTheTurn(pid, c.killed), c.killed);
    EXPECT_EQ(rig.processes.askedToEnd(), std::vector<int>(static_cast<size_t>(c.asksBeforeKill), pid));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, veProcessLauncherEscalationTest,
    ::testing::Values(EscalationCase{"AskedAndStillRunningIsKilled", false, false, 1, 1, true},
                      EscalationCase{"AskedAndEndedInTimeIsLeft", false, true, 1, 1, false},
                      EscalationCase{"RetiringIsAskedAfterOneGrace", true, false, 1, 1, false},
                      EscalationCase{"RetiringIsKilledAfterTwoGraces", true, false, 1, 2, true},
                      EscalationCase{"RetiringThatEndedIsNeitherAskedNorKilled", true, true, 0, 2, false}),
    [](const ::testing::TestParamInfo<EscalationCase>& info) { return std::string(info.param.name); });

} // namespace
