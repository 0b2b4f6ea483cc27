#pragma once

#include "veChildEnvironment.h"
#include "veProcessCreator.h"
#include "veUnixProcessGroups.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

// Starts PHP processes with vfork and exec.
//
// The child gets: fd 0 = the connection's listening socket, fd 1 =
// /dev/null, fd 2 = the server's standard error, fd 3 = the read end of its
// shutdown pipe, and nothing else; an empty signal mask with default
// dispositions; its own process group; the environment of veChildEnvironment. It
// gets SIGTERM when the thread that created it ends, so the creating thread
// (the launcher) must live as long as its children are wanted. Its group is
// numbered by its pid; asking the child to end asks the rest of its group
// too (veUnixProcessGroups).
//
// The child is ready once it answers a FastCGI FCGI_GET_VALUES record on its
// socket; the wait runs in slices, watching for the child's end too. A start
// begun with beginProcess is asked the same question without waiting, each
// time pollStart is called.
class veUnixProcessCreator : public veProcessCreator
{
public:
    static constexpr int DefaultReadinessAttempts = 200;
    static constexpr int DefaultReadinessSliceMs = 500;
    // How long the rest of an ending process's group has between SIGTERM
    // and SIGKILL: as long as a process asked to end has before it is
    // killed.
    static constexpr int ProcessGroupGraceMs = 5000;

    veUnixProcessCreator();

    bool createProcess(vePHPProcess* process, veProcessConnection* connection,
                       const std::function<bool()>& stopRequested = {}) override;
    bool beginProcess(vePHPProcess* process, veProcessConnection* connection) override;
    veStartState pollStart(vePHPProcess* process, veProcessConnection* connection) override;
    void abandonStart(vePHPProcess* process) override;
    bool signalShutdown(vePHPProcess* process) override;
    bool requestShutdown(vePHPProcess* process) override;
    bool isRunning(vePHPProcess* process) override;
    void terminate(vePHPProcess* process) override;
    int exitCode(vePHPProcess* process) override;
    void endProcessGroup(vePHPProcess* process) override;
    void endOverdueProcessGroups() override;
    void finishProcessGroups() override;

    void setReadinessLimits(int attempts, int sliceMs);
    void setProcessGroupGrace(int milliseconds);

private:
    // Forks and execs the child; false (with the child collected) when it
    // could not be started.
    bool spawn(vePHPProcess* process, veProcessConnection* connection);

    // One look at a begun start, waiting at most waitMs for its answer or
    // its end.
    veStartState checkStart(vePHPProcess* process, veProcessConnection* connection, int waitMs);
    void killAndCollect(vePHPProcess* process);

    // Starts begun and not yet answered: the probe connection, -1 before
    // it is sent, and when to stop waiting.
    struct Start {
        int probe;
        std::chrono::steady_clock::time_point deadline;
    };
    std::mutex m_startsLock;
    std::unordered_map<vePHPProcess*, Start> m_starts;

    veUnixProcessGroups m_groups{std::chrono::milliseconds(ProcessGroupGraceMs)};
    veChildEnvironment m_environment;
    int m_readinessAttempts = DefaultReadinessAttempts;
    int m_readinessSliceMs = DefaultReadinessSliceMs;
};
