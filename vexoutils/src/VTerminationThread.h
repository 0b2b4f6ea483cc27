#pragma once

#include "VDebug.h"

#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>

#include <sys/types.h>

class VNamedEvent;
class VNamedSemaphore;

namespace vexoutils {

class HostControl;

// How a wait for a restart in progress (the shutdown-in-progress event)
// ended.
struct RestartWait
{
    enum Kind {
        Finished,       // none was in progress, or it has finished
        InitiatorGone,  // the restarting process died before it finished
        DescriptorReady,
        Failed,         // logged
    };
    Kind kind = Finished;
    int index = -1; // DescriptorReady: which descriptor, in the order given
};

// Looks whether another process restarts the PHP processes now: sets
// `inProgress` to the restart's shutdown-in-progress event when one does,
// else to null. False, logged, when that cannot be told.
bool openRestartInProgress(VDebug::StreamId log, std::unique_ptr<VNamedEvent>* inProgress);

// Waits until the restart of `inProgress` has finished, or until one of
// `descriptors` (a negative one is left out) turns readable. When the
// restarting process died before it finished, the restart event it left
// set is reset, so that processes taking it now do not end at once.
RestartWait waitForRestartToFinish(VNamedEvent& inProgress, VDebug::StreamId log,
                                   std::initializer_list<int> descriptors);

// The body of the thread that ends this PHP process when the web server, a
// restart or the end of the parent process asks for it, and that carries
// out a restart this process asked for.
//
// It holds the pool semaphore while it watches the restart event: a
// restart waits until every other holder has ended. A process ended by a
// restart ends after its current request; the restarting process waits
// (polling) until every other holder has let go, then resets the restart
// event, sets the shutdown-in-progress event and ends through its host.
//
// run() runs on the background thread; setRestartRequested(), running(),
// waitUntilWatching() and waitUntilEnded() on the engine's thread.
class VTerminationThread
{
public:
    enum class Start {
        // A process started during a restart (it was exec'd, and read the
        // new configuration) serves at once, but takes part in the
        // protocol only once the restart has finished: the restart neither
        // waits for it nor ends it.
        AfterAnyRestart,
        // A process forked from a template holds the pool semaphore and
        // watches the restart event at once: it has the template's
        // configuration, which a restart under way replaces.
        AtOnce,
    };

    // `shutdownEvent`: the web server's shutdown pipe, or -1.
    // `restartInProgress`: the shutdown-in-progress event of a restart
    // under way that the thread waits for first (Start::AfterAnyRestart),
    // or null.
    VTerminationThread(std::shared_ptr<VNamedEvent> restartEvent, int shutdownEvent, HostControl& host,
                       VDebug::StreamId log, std::unique_ptr<VNamedEvent> restartInProgress = nullptr);
    ~VTerminationThread();

    // Returns when the thread's work is over, or at once when `stop` turns
    // readable.
    void run(int stop);

    // Tells the thread that this process asked for the restart: the restart
    // event then makes it carry the restart out instead of ending the
    // process. Set before the restart event is set.
    void setRestartRequested() { _restartRequested.store(true, std::memory_order_release); }
    // True from construction until run() has returned, in the process that
    // constructed it.
    bool running();
    // Waits at most `timeoutMs` until the thread holds the pool semaphore
    // and watches the restart event, or has ended; true when it watches.
    bool waitUntilWatching(int timeoutMs);
    void waitUntilEnded();
    // At the end of the process: the pool semaphore is let go of by the
    // process's exit, not before, so that a restart answers only once this
    // process is gone.
    void keepPoolSemaphoreUntilExit();

private:
    void holdPoolSemaphore();
    void carryOutRestart(int stop);
    void markWatching();
    void markEnded();

    std::shared_ptr<VNamedEvent> _restartEvent;
    int _shutdownEvent;
    HostControl& _host;
    VDebug::StreamId _log;
    std::unique_ptr<VNamedEvent> _restartInProgress;
    pid_t _pid;
    std::atomic<bool> _restartRequested{false};
    // Held until the process ends (let go of by its exit), except in the
    // process that carries out a restart: the restart waits for the others'.
    // Guarded by _lock.
    std::unique_ptr<VNamedSemaphore> _poolSemaphore;
    std::mutex _lock;
    std::condition_variable _stateChanged;
    bool _watching = false;
    bool _ended = false;
};

} // namespace vexoutils
