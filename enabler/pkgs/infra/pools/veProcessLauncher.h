#pragma once

#include "veLoadBalancer.h"
#include "veMessageQueueTSBlock.h"
#include "veThread.h"
#include "veWatchDogListener.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class vePHPProcess;
class vePHPProcessPool;
class veProcessCreator;
class veProcessLauncherRequest;
class veWatchDog;

// The one thread that starts PHP processes, and the handling of their end.
// Request threads post work to it instead of starting processes themselves.
//
// Who owns a process, and who may destroy it:
// - while it starts, the launcher's thread (m_starting), which destroys it
//   when its start fails;
// - from the moment it answered, its pool (addProcess); the launcher
//   registers it (process -> pool) and hands it to the watchdog first;
// - when it has ended, the monitor thread that saw the end takes it out of
//   the registry and then out of its pool, and destroys it
//   (handleProcessDeath); at stop, once the threads have ended, the
//   maintainer takes the rest out of the pools.
// The registry and the retiring list hold plain pointers that are only
// looked at under the registry lock, and a process leaves the registry
// before it leaves its pool, so none of them is followed to a destroyed
// process. Its connection is shared (veConnectionRef) and outlives it while
// a request or a queue still holds it.
class veProcessLauncher : public veThread, public veWatchDogListener
{
public:
    static constexpr int StartAttempts = 3;
    // How long a process asked to end may take before it is killed.
    static constexpr uint32_t RetireGraceMs = 5000;

    // Both borrowed.
    veProcessLauncher(veWatchDog* watchdog, veProcessCreator& processCreator);
    // Requests still queued are destroyed without being run.
    ~veProcessLauncher() override;

    // Queues the request once the thread has been started; before that runs
    // it at once on the caller's thread.
    void post(veProcessLauncherRequest* request);
    // True when the thread is not running or ended within timeoutMs.
    bool stopAndWait(unsigned int timeoutMs);

    void onProcessExit(veWatchDogRequestAdd* request) override;

    // True when a process was started, or its start begun: the launcher's
    // thread polls begun starts and enters each process into its pool once
    // it answers.
    // `attempt`: starts of this process that failed already.
    bool launchProcess(vePHPProcessPool* pool, int attempt = 0);
    // Forgets a process that ended and starts its successor when requests
    // wait for the pool or it is below its start count.
    void handleProcessDeath(vePHPProcess* process);
    // `retiring`: the connection's process ends by itself after its last
    // request; it is only asked to end if it has not within the grace
    // period. Otherwise a live process is asked to end at once.
    void discardConnection(const veConnectionRef& connection, vePHPProcessPool* pool, bool retiring = false);

    // Asks every process the launcher started, and that has not ended, to
    // end.
    void signalAllProcesses();
    // Asks for one more process when requests wait for the pool or it is
    // below its start count, unless one is on its way already.
    void replaceIfNeeded(vePHPProcessPool* pool);
    int registeredCount();
    // Asks idle processes above their pool's start count to end, one pool
    // at a time, once they have been idle for the pool's idle time-out.
    void reapIdleProcesses();

protected:
    void run() override;

private:
    void pollStarts();
    // Ends the starts still waiting when the thread stops.
    void abandonStarts();
    void addStartedProcess(vePHPProcessPool* pool, std::unique_ptr<vePHPProcess> process);

    struct Starting
    {
        std::unique_ptr<vePHPProcess> process;
        vePHPProcessPool* pool;
        int attempt; // starts of it so far, this one included
    };
    std::vector<Starting> m_starting; // the launcher's thread only

    // Asks overdue retiring processes to end, and kills those that were
    // asked and are overdue again.
    void retireOverdueProcesses();
    void reapIdleProcesses(vePHPProcessPool* pool);
    uint32_t m_lastReap = 0; // the launcher's thread only

    struct Retiring
    {
        vePHPProcess* process; // compared only; looked up in the registry
        int pid;
        uint32_t deadline;
        bool askedToEnd;
    };

    veWatchDog* m_watchdog;
    veProcessCreator& m_processCreator;
    veMessageQueueTSBlock<veProcessLauncherRequest*> m_requests;
    std::mutex m_registryLock;
    std::unordered_map<vePHPProcess*, vePHPProcessPool*> m_registry;
    std::vector<Retiring> m_retiring; // guarded by m_registryLock
    std::atomic<bool> m_shuttingDown{false};
};
