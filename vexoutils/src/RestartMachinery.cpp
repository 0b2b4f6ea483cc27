/*
 * Ties one PHP process into a restart protocol built on named events and a named semaphore, which
 * processes share by opening the same names. A serving process calls start(), which gives the
 * restart event to a termination thread and adds a thread for configuration changes. A template
 * calls holdForTemplate() instead and holds the event and the semaphore itself. restart() marks
 * the request on the termination thread, sets the event and blocks until that thread has ended.
 */
#include "RestartMachinery.h"

#include "BackgroundThreads.h"
#include "ConfigWatcherThread.h"
#include "RestartNames.h"
#include "VException.h"
#include "VNamedEvent.h"
#include "VNamedSemaphore.h"
#include "VTerminationThread.h"

#include <climits>

namespace vexoutils {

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

bool RestartMachinery::start(BackgroundThreads& threads, VTerminationThread::Start start)
{
    // A restart under way is looked for here, on the engine's thread; the
    // termination thread waits for it to finish while this process serves.
    std::unique_ptr<VNamedEvent> inProgress;
    // With any other `start` value `inProgress` stays null, and the termination thread is given no
    // restart to wait for.
    if (start == VTerminationThread::Start::AfterAnyRestart && !openRestartInProgress(_log, &inProgress))
        return false;
    if (!openRestartEvent())
        return false;

    auto termination = std::make_shared<VTerminationThread>(_restartEvent, _shutdownEvent, _host, _log,
                                                            std::move(inProgress));
    try {
        threads.start("vexo-terminate", [termination](int stop) { termination->run(stop); });
        // Set only once the thread has started, so a non-null pointer means there was one. After a
        // failure it stays null, and restart() and waitUntilWatching() answer false.
        _terminationThread = termination;
    } catch (const VException& e) {
        vDebugError(_log) << "Cannot create termination thread." << e.what() << flush;
    }
    auto watcher = std::make_shared<ConfigWatcherThread>(_shutdownEvent, _log);
    threads.start("vexo-config", [watcher](int stop) { watcher->run(stop); });
    _configWatcher = watcher;
    return true;
}

bool RestartMachinery::waitUntilWatching(int timeoutMs)
{
    return _terminationThread && _terminationThread->waitUntilWatching(timeoutMs);
}

bool RestartMachinery::holdForTemplate()
{
    std::unique_ptr<VNamedEvent> inProgress;
    if (!openRestartInProgress(_log, &inProgress))
        return false;
    // A null `inProgress` means there is nothing to wait for. Of the wait's outcomes only Failed
    // gives up; the others go on to take the restart event.
    if (inProgress && waitForRestartToFinish(*inProgress, _log, {}).kind == RestartWait::Failed)
        return false;
    // Let go before the template takes its own objects; it keeps just the restart event and the
    // pool semaphore.
    inProgress.reset();
    if (!openRestartEvent())
        return false;
    holdPoolSemaphore();
    return true;
}

bool RestartMachinery::openRestartEvent()
{
    _restartEvent = std::make_shared<VNamedEvent>(names::restartEvent, true, false);
    if (!_restartEvent->isOk()) {
        vDebugError(_log) << "Cannot create restart event.  Error:" << _restartEvent->errorString() << flush;
        // Leaves no unusable event behind, so restartSignalled() can rely on its null test.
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
    // A shutdown under way counts as success: nothing is signalled and the caller gets true.
    if (VNamedEvent::exists(names::shutdownInProgress)) {
        vDebug1(_log) << "Restart called when shutdown was in progress - ignoring." << flush;
        return true;
    }
    // A thread that has already ended is treated like one that never started, since nobody would
    // act on the event.
    if (!_terminationThread || !_terminationThread->running()) {
        vDebug1(_log) << "Unable to restart PHP processes. Termination thread is not active." << flush;
        return false;
    }
    // A termination thread always has its restart event.
    _terminationThread->setRestartRequested();
    // Set after the request was marked, so that a thread woken by the event can already find the
    // mark.
    if (!_restartEvent->set()) {
        vDebugError(_log) << "VexoUtils was unable to send a restart signal. SetEvent error"
                          << _restartEvent->errorString() << flush;
        return false;
    }
    // The thread lets go of this process's pool semaphore, waits for the
    // others and ends this process after the current request.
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
    // Answers false without a watcher, before any other process is looked at.
    return _configWatcher && checkIfProcessWithOldConfExits(_log);
}

void RestartMachinery::holdUntilExit()
{
    if (_terminationThread)
        _terminationThread->keepPoolSemaphoreUntilExit();
}

void RestartMachinery::release()
{
    // For the objects held by shared_ptr this gives up only one share: the thread bodies captured
    // their own. The pool semaphore has no other owner and is destroyed here.
    _configWatcher.reset();
    _terminationThread.reset();
    _poolSemaphore.reset();
    _restartEvent.reset();
}

} // namespace vexoutils
