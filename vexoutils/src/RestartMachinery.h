#pragma once

#include "VDebug.h"
#include "VTerminationThread.h"

#include <memory>

class BackgroundThreads;
class VNamedEvent;
class VNamedSemaphore;

namespace vexoutils {

class ConfigWatcherThread;
class HostControl;

// The restart of all PHP processes and the configuration-change flag of one
// PHP process: the named objects it holds and its two background threads.
// Engine-free; every call comes from the engine's thread.
class RestartMachinery
{
public:
    // `shutdownEvent`: the web server's shutdown pipe, or -1.
    RestartMachinery(int shutdownEvent, HostControl& host, VDebug::StreamId log);
    ~RestartMachinery();
    RestartMachinery(const RestartMachinery&) = delete;
    RestartMachinery& operator=(const RestartMachinery&) = delete;

    // Module start-up: takes the restart event and starts the threads in
    // `threads`, without waiting for a restart in progress (the termination
    // thread does, as `start` says). Answers false when it stopped before
    // starting anything (the reason is logged); a thread that could not
    // start is logged and left out. Throws VException on an unexpected
    // failure.
    bool start(BackgroundThreads& threads,
               VTerminationThread::Start start = VTerminationThread::Start::AfterAnyRestart);
    // Waits at most `timeoutMs` until the termination thread holds the pool
    // semaphore; false when it does not (or there is no such thread).
    bool waitUntilWatching(int timeoutMs);

    // Module start-up in a pool's template, which runs no thread and serves
    // no request: waits while another process restarts the PHP processes
    // (the template's processes would otherwise have the configuration the
    // restart replaces), then holds the restart event and
    // the pool semaphore, so that a restart waits until the template has
    // ended, which it does once restartSignalled() answers true. Answers
    // false when it stopped before holding anything.
    bool holdForTemplate();
    // True while a restart of all PHP processes is signalled.
    bool restartSignalled() const;

    // vexo_restart_php after the permission check: true when the restart
    // was carried out (this call returns once every other PHP process has
    // ended) or was in progress already; false in a process forked after
    // start-up, which has no termination thread.
    bool restart();
    // vexo_set_configuration_changed.
    void setConfigurationChanged();
    // vexo_is_configuration_changed.
    bool isConfigurationChanged() const;

    // At module shutdown, when the process ends: a restart goes on waiting
    // for it until it is gone.
    void holdUntilExit();
    // Ends the process's part in the restart protocol. The threads must
    // have been stopped first; objects an abandoned thread still uses stay
    // alive with it.
    void release();

private:
    // Creates or opens the restart event; false, logged, when it cannot.
    bool openRestartEvent();
    // Holds the pool semaphore in a template, so that a restart waits for
    // it.
    void holdPoolSemaphore();

    int _shutdownEvent;
    HostControl& _host;
    VDebug::StreamId _log;
    std::shared_ptr<VNamedEvent> _restartEvent;
    std::unique_ptr<VNamedSemaphore> _poolSemaphore;
    std::shared_ptr<VTerminationThread> _terminationThread;
    std::shared_ptr<ConfigWatcherThread> _configWatcher;
};

} // namespace vexoutils
