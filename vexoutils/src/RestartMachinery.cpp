#include "RestartMachinery.h"

#include "BackgroundThreads.h"
#include "ConfigWatcherThread.h"
#include "EventWait.h"
#include "RestartNames.h"
#include "VException.h"
#include "VNamedEvent.h"
#include "VNamedSemaphore.h"
#include "VTerminationThread.h"

#include <cerrno>
#include <climits>

#include <unistd.h>

namespace vexoutils {

namespace {

// How often a process waiting for a restart looks whether the restarting
// process still lives.
constexpr int initiatorCheckMs = 500;

} // namespace

RestartMachinery::RestartMachinery(int shutdownEvent, HostControl& host, VDebug::StreamId log)
    : _shutdownEvent(shutdownEvent)
    , _host(host)
    , _log(log)
{
}

RestartMachinery::~RestartMachinery()
{
    release();
}

bool RestartMachinery::waitForShutdownInProgress()
{
    vDebug3(_log) << "Checking if shutdown is in progress. Process" << ::getpid() << flush;
    VNamedEvent inProgress(names::shutdownInProgress, true, false, 0660, VNamedEvent::Open::Existing);
    if (!inProgress.isOk()) {
        if (inProgress.systemError() == ENOENT) {
            vDebug3(_log) << "No Shutdown in progress semaphore found" << flush;
            return true;
        }
        vDebugError(_log) << "Unable to open shutdown in progress semaphore. Error" << inProgress.errorString()
                          << flush;
        return false;
    }
    vDebug3(_log) << "Shutdown is in progress. Process" << ::getpid() << flush;
    for (;;) {
        const WaitOutcome outcome = waitForEventOrDescriptors(&inProgress, {}, initiatorCheckMs);
        if (outcome.kind == WaitOutcome::EventSet)
            break;
        if (outcome.kind == WaitOutcome::Failed) {
            vDebugError(_log) << "Unable to wait for the shutdown in progress event. Error" << outcome.error << flush;
            return false;
        }
        if (!VNamedEvent::exists(names::restartInitiator) && !inProgress.isSet()) {
            vDebugWarning(_log) << "The process that began the restart of the PHP processes has ended before it"
                                << "finished; process" << ::getpid() << "starts without waiting any longer" << flush;
            // It left the restart event set: a process taking it now would
            // end at once.
            VNamedEvent restartEvent(names::restartEvent, true, false, 0660, VNamedEvent::Open::Existing);
            if (restartEvent.isOk())
                restartEvent.reset();
            return true;
        }
    }
    vDebug3(_log) << "Shutdown is completed. Process" << ::getpid() << flush;
    return true;
}

bool RestartMachinery::start(BackgroundThreads& threads)
{
    if (!waitForShutdownInProgress() || !openRestartEvent())
        return false;

    auto termination = std::make_shared<VTerminationThread>(_restartEvent, _shutdownEvent, _host, _log);
    try {
        threads.start("vexo-terminate", [termination](int stop) { termination->run(stop); });
        _terminationThread = termination;
    } catch (const VException& e) {
        vDebugError(_log) << "Cannot create termination thread." << e.what() << flush;
    }
    // Only a process whose termination thread runs may hold the pool
    // semaphore: a restart waits until every holder has ended.
    if (_terminationThread)
        holdPoolSemaphore();

    auto watcher = std::make_shared<ConfigWatcherThread>(_shutdownEvent, _log);
    threads.start("vexo-config", [watcher](int stop) { watcher->run(stop); });
    _configWatcher = watcher;
    return true;
}

bool RestartMachinery::holdForTemplate()
{
    if (!waitForShutdownInProgress() || !openRestartEvent())
        return false;
    holdPoolSemaphore();
    return true;
}

bool RestartMachinery::openRestartEvent()
{
    _restartEvent = std::make_shared<VNamedEvent>(names::restartEvent, true, false);
    if (!_restartEvent->isOk()) {
        vDebugError(_log) << "Cannot create restart event.  Error:" << _restartEvent->errorString() << flush;
        _restartEvent.reset();
        return false;
    }
    if (!_restartEvent->created())
        vDebug1(_log) << "Attaching to existing restart event" << names::restartEvent << flush;
    return true;
}

void RestartMachinery::holdPoolSemaphore()
{
    _poolSemaphore = std::make_unique<VNamedSemaphore>(names::poolSemaphore, 1, INT_MAX);
    if (!_poolSemaphore->isOk()) {
        vDebugError(_log) << "Unable to create the pool semaphore. Error" << _poolSemaphore->errorString() << flush;
        _poolSemaphore.reset();
    }
}

bool RestartMachinery::restartSignalled() const
{
    return _restartEvent && _restartEvent->isSet();
}

bool RestartMachinery::restart()
{
    if (VNamedEvent::exists(names::shutdownInProgress)) {
        vDebug1(_log) << "Restart called when shutdown was in progress - ignoring." << flush;
        return true;
    }
    if (!_terminationThread || !_terminationThread->running()) {
        vDebug1(_log) << "Unable to restart PHP processes. Termination thread is not active." << flush;
        return false;
    }
    // A termination thread always has its restart event.
    _terminationThread->setRestartRequested();
    if (!_restartEvent->set()) {
        vDebugError(_log) << "VexoUtils was unable to send a restart signal. SetEvent error"
                          << _restartEvent->errorString() << flush;
        return false;
    }
    // This process must not count among those the restart waits for.
    _poolSemaphore.reset();
    _terminationThread->waitUntilEnded();
    return true;
}

void RestartMachinery::setConfigurationChanged()
{
    if (_configWatcher)
        _configWatcher->signalChange();
}

bool RestartMachinery::isConfigurationChanged() const
{
    return _configWatcher && checkIfProcessWithOldConfExits(_log);
}

void RestartMachinery::release()
{
    _configWatcher.reset();
    _terminationThread.reset();
    _poolSemaphore.reset();
    _restartEvent.reset();
}

} // namespace vexoutils
