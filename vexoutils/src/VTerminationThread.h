#pragma once

#include "VDebug.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <sys/types.h>

class VNamedEvent;

namespace vexoutils {

class HostControl;

// The body of the thread that ends this PHP process when the web server, a
// restart or the end of the parent process asks for it, and that carries
// out a restart this process asked for: it waits until every other PHP
// process has let go of the pool semaphore, then resets the restart event,
// sets the shutdown-in-progress event and ends this process through its
// host.
//
// run() runs on the background thread; setRestartRequested(), running() and
// waitUntilEnded() on the engine's thread.
class VTerminationThread
{
public:
    // `shutdownEvent`: the web server's shutdown pipe, or -1.
    VTerminationThread(std::shared_ptr<VNamedEvent> restartEvent, int shutdownEvent, HostControl& host,
                       VDebug::StreamId log);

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
    void waitUntilEnded();

private:
    void carryOutRestart(int stop);
    void markEnded();

    std::shared_ptr<VNamedEvent> _restartEvent;
    int _shutdownEvent;
    HostControl& _host;
    VDebug::StreamId _log;
    pid_t _pid;
    std::atomic<bool> _restartRequested{false};
    std::mutex _lock;
    std::condition_variable _endedCondition;
    bool _ended = false;
};

} // namespace vexoutils
