#pragma once

#include "veLoadBalancer.h"
#include "veMessageQueueTSBlock.h"
#include "veProcessTemplate.h"
#include "veSlowlog.h"
#include "veStatusTable.h"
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
class veClock;
class veProcessConnectionFactory;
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
// A pool's template (warm starts) is owned by the launcher, one per pool,
// and lives on the launcher's thread only: it is started there, polled
// there in every turn of the thread's loop, and destroyed there when it has
// ended or when the thread ends. While a pool has a ready template its
// processes are ordered from it; while its template starts, launches wait
// for it (at most TemplateWaitMs); without one they start as ever.
//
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
    // How long launches wait for a template being started before they
    // start their processes on their own.
    static constexpr uint32_t TemplateWaitMs = 5000;
    // The pause before a template that ended soon after its start is
    // started again, doubled for each such end in a row up to the maximum;
    // one that ran at least TemplateSteadyMs, or ended by itself (status 0)
    // after at least TemplateRetryMs, is replaced at once.
    static constexpr uint32_t TemplateRetryMs = 1000;
    static constexpr uint32_t TemplateRetryMaxMs = 60000;
    static constexpr uint32_t TemplateSteadyMs = 30000;

    // All borrowed.
    veProcessLauncher(veWatchDog* watchdog, veProcessCreator& processCreator,
                      veProcessConnectionFactory& connections, const veClock& clock);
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
    // Whether requests wait for more processes than are starting, or the
    // processes that stay in the pool (started or starting) are fewer than
    // its start count. Exact on the launcher's thread only: elsewhere a
    // process that has answered may be neither starting nor in the pool yet,
    // so an add asked for from another thread is looked at again there.
    bool isShortOfProcesses(vePHPProcessPool* pool);
    int registeredCount();
    // Tests shorten the template's waits (TemplateWaitMs, TemplateRetryMs).
    void setTemplateTiming(uint32_t waitMs, uint32_t retryMs)
    {
        m_templateWaitMs = waitMs;
        m_templateRetryMs = retryMs;
    }
    // The pool's template as last seen by the launcher's thread: its pid (0
    // when none) and state. From any thread.
    std::pair<int, veStatus::TemplateState> templateStatus(vePHPProcessPool* pool);
    // Asks idle processes above their pool's start count to end, one pool
    // at a time, once they have been idle for the pool's idle time-out.
    void reapIdleProcesses();

protected:
    void run() override;

private:
    // `useTemplate`: false makes the process start on its own.
    bool launch(vePHPProcessPool* pool, int attempt, bool useTemplate);
    void pollStarts();
    // Ends the starts still waiting when the thread stops.
    void abandonStarts();
    void addStartedProcess(vePHPProcessPool* pool, std::unique_ptr<vePHPProcess> process);

    struct Starting
    {
        std::unique_ptr<vePHPProcess> process;
        vePHPProcessPool* pool;
        int attempt; // starts of it so far, this one included
        bool forked; // ordered from the pool's template
        int64_t begunUs; // monotonic
    };
    std::vector<Starting> m_starting; // the launcher's thread only

    struct PoolTemplate
    {
        std::unique_ptr<vePHPTemplate> process; // null while there is none
        bool ready = false;
        bool unsupported = false; // the pool's PHP cannot serve as one
        int failures = 0;         // ends soon after the start, in a row
        bool retryPending = false;
        uint32_t retryAt = 0;
        uint32_t startedAt = 0;
        std::vector<int> deferred; // attempts of launches waiting for it
        uint32_t deferredSince = 0;
    };
    // The pool's template record when warm starts apply to it, starting a
    // template when it has none and may; null otherwise.
    PoolTemplate* warmTemplate(vePHPProcessPool* pool);
    void startTemplate(vePHPProcessPool* pool, PoolTemplate& warm);
    void checkTemplates();
    bool templatesStarting() const;
    // Runs the launches that waited for the template.
    void releaseDeferred(vePHPProcessPool* pool, PoolTemplate& warm, bool useTemplate);
    void scheduleTemplateRetry(PoolTemplate& warm);
    void endTemplates();
    void publishTemplate(vePHPProcessPool* pool, int pid, veStatus::TemplateState state);
    std::unordered_map<vePHPProcessPool*, PoolTemplate> m_templates; // the launcher's thread only
    std::atomic<uint32_t> m_templateWaitMs{TemplateWaitMs};
    std::atomic<uint32_t> m_templateRetryMs{TemplateRetryMs};
    std::unordered_map<vePHPProcessPool*, std::pair<int, veStatus::TemplateState>>
        m_templateStatus; // guarded by m_registryLock

    // The pool's slow-log settings for its processes' channels, made on
    // first use; pools that name one file share its writer. Used only where
    // processes are launched (the launcher's thread, or the caller before
    // it runs).
    std::shared_ptr<const veSlowlogTarget> slowlogTarget(vePHPProcessPool* pool);
    std::unordered_map<vePHPProcessPool*, std::shared_ptr<const veSlowlogTarget>> m_slowlogTargets;
    std::unordered_map<QByteArray, std::shared_ptr<veSlowlog>> m_slowlogs;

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
    veProcessConnectionFactory& m_connections;
    const veClock& m_clock;
    veMessageQueueTSBlock<veProcessLauncherRequest*> m_requests;
    std::mutex m_registryLock;
    std::unordered_map<vePHPProcess*, vePHPProcessPool*> m_registry;
    std::vector<Retiring> m_retiring; // guarded by m_registryLock
    std::atomic<bool> m_shuttingDown{false};
};
