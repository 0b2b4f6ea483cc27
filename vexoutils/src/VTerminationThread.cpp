#include "VTerminationThread.h"

#include "EventWait.h"
#include "HostControl.h"
#include "RestartNames.h"
#include "ShutdownEvent.h"
#include "VNamedEvent.h"
#include "VNamedSemaphore.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include <unistd.h>

namespace vexoutils {

namespace {

// How often a process waiting for a restart looks whether the restarting
// process still lives.
constexpr int initiatorCheckMs = 500;
// How often the restarting process looks whether the other holders of the
// pool semaphore have gone. Each look opens the semaphore and closes it
// again, a few system calls.
constexpr int holdersCheckMs = 10;

} // namespace

bool openRestartInProgress(VDebug::StreamId log, std::unique_ptr<VNamedEvent>* inProgress)
{
    inProgress->reset();
    vDebug3(log) << "Checking if shutdown is in progress. Process" << ::getpid() << flush;
    auto event = std::make_unique<VNamedEvent>(names::shutdownInProgress, true, false, 0660, VNamedEvent::Open::Existing);
    if (!event->isOk()) {
        if (event->systemError() == ENOENT) {
            vDebug3(log) << "No Shutdown in progress semaphore found" << flush;
            return true;
        }
        vDebugError(log) << "Unable to open shutdown in progress semaphore. Error" << event->errorString() << flush;
        return false;
    }
    vDebug3(log) << "Shutdown is in progress. Process" << ::getpid() << flush;
    *inProgress = std::move(event);
    return true;
}

RestartWait waitForRestartToFinish(VNamedEvent& inProgress, VDebug::StreamId log,
                                   std::initializer_list<int> descriptors)
{
    RestartWait result;
    for (;;) {
        const WaitOutcome outcome = waitForEventOrDescriptors(&inProgress, descriptors, initiatorCheckMs);
        if (outcome.kind == WaitOutcome::EventSet)
            break;
        if (outcome.kind == WaitOutcome::DescriptorReady) {
            result.kind = RestartWait::DescriptorReady;
            result.index = outcome.index;
            return result;
        }
        if (outcome.kind == WaitOutcome::Failed) {
            vDebugError(log) << "Unable to wait for the shutdown in progress event. Error" << outcome.error << flush;
            result.kind = RestartWait::Failed;
            return result;
        }
        if (!VNamedEvent::exists(names::restartInitiator) && !inProgress.isSet()) {
            vDebugWarning(log) << "The process that began the restart of the PHP processes has ended before it"
                               << "finished; process" << ::getpid() << "goes on without waiting any longer" << flush;
            // It left the restart event set: a process taking it now would
            // end at once.
            VNamedEvent restartEvent(names::restartEvent, true, false, 0660, VNamedEvent::Open::Existing);
            if (restartEvent.isOk())
                restartEvent.reset();
            result.kind = RestartWait::InitiatorGone;
            return result;
        }
    }
    vDebug3(log) << "Shutdown is completed. Process" << ::getpid() << flush;
    return result;
}

VTerminationThread::VTerminationThread(std::shared_ptr<VNamedEvent> restartEvent, int shutdownEvent,
                                       HostControl& host, VDebug::StreamId log,
                                       std::unique_ptr<VNamedEvent> restartInProgress)
    : _restartEvent(std::move(restartEvent))
    , _shutdownEvent(shutdownEvent)
    , _host(host)
    , _log(log)
    , _restartInProgress(std::move(restartInProgress))
    , _pid(::getpid())
{
}

VTerminationThread::~VTerminationThread() = default;

bool VTerminationThread::running()
{
    // A process forked from this one after the thread started has a copy
    // of this object but not the thread.
    if (::getpid() != _pid)
        return false;
    std::lock_guard<std::mutex> guard(_lock);
    return !_ended;
}

bool VTerminationThread::waitUntilWatching(int timeoutMs)
{
    std::unique_lock<std::mutex> guard(_lock);
    _stateChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return _watching || _ended; });
    return _watching;
}

void VTerminationThread::waitUntilEnded()
{
    std::unique_lock<std::mutex> guard(_lock);
    _stateChanged.wait(guard, [this] { return _ended; });
}

void VTerminationThread::markWatching()
{
    std::lock_guard<std::mutex> guard(_lock);
    _watching = true;
    _stateChanged.notify_all();
}

void VTerminationThread::markEnded()
{
    std::lock_guard<std::mutex> guard(_lock);
    _ended = true;
    _stateChanged.notify_all();
}

void VTerminationThread::holdPoolSemaphore()
{
    auto semaphore = std::make_unique<VNamedSemaphore>(names::poolSemaphore, 1, INT_MAX);
    if (!semaphore->isOk()) {
        vDebugError(_log) << "Unable to create the pool semaphore. Error" << semaphore->errorString() << flush;
        return;
    }
    std::lock_guard<std::mutex> guard(_lock);
    _poolSemaphore = std::move(semaphore);
}

void VTerminationThread::keepPoolSemaphoreUntilExit()
{
    std::lock_guard<std::mutex> guard(_lock);
    // Deliberately never closed: its descriptor goes with the process.
    (void)_poolSemaphore.release();
}

void VTerminationThread::run(int stop)
{
    struct EndMark
    {
        VTerminationThread* thread;
        ~EndMark() { thread->markEnded(); }
    } endMark{this};

    vDebug3(_log) << "Termination thread starting." << flush;
    if (!_restartEvent) {
        vDebugError(_log) << "Unable to start termination thread. No handle is set." << flush;
        return;
    }
    const ParentWatch watch = watchParent();
    if (watch.parentEnded) {
        vDebug3(_log) << "Termination thread: the parent process has ended. Process" << ::getpid() << flush;
        _host.askToEnd();
        return;
    }
    if (watch.error != 0)
        vDebugError(_log) << "Unable to get a handle for the parent process" << static_cast<long>(watch.parent)
                          << ". Error "
                          << QStringLiteral("%1 (%2)").arg(watch.error).arg(QString::fromLocal8Bit(std::strerror(watch.error)))
                          << flush;
    else if (watch.descriptor < 0)
        vDebug1(_log) << "Termination thread does not watch the parent process: the process has no parent of its own"
                      << flush;
    const int parent = watch.descriptor;
    struct ParentClose
    {
        int fd;
        ~ParentClose()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } parentClose{parent};

    // Either the web server, or the parent process, has ended this
    // process's service: the host finishes its request and ends.
    const auto endService = [this](int index) {
        if (index == 1)
            vDebug3(_log) << "Termination thread: the web server asked process" << ::getpid() << "to end" << flush;
        else
            vDebug3(_log) << "Termination thread: the parent process has ended. Process" << ::getpid() << flush;
        _host.askToEnd();
    };

    if (_restartInProgress) {
        const RestartWait wait = waitForRestartToFinish(*_restartInProgress, _log, {stop, _shutdownEvent, parent});
        _restartInProgress.reset();
        if (wait.kind == RestartWait::Failed)
            return;
        if (wait.kind == RestartWait::DescriptorReady) {
            if (wait.index != 0)
                endService(wait.index);
            return;
        }
    }
    // Only a process whose termination thread watches the restart event
    // may hold the pool semaphore: a restart waits until every holder has
    // ended.
    holdPoolSemaphore();
    markWatching();

    const WaitOutcome outcome = waitForEventOrDescriptors(_restartEvent.get(), {stop, _shutdownEvent, parent}, -1);
    switch (outcome.kind) {
    case WaitOutcome::EventSet:
        break;
    case WaitOutcome::DescriptorReady:
        if (outcome.index != 0) // else the module is shutting down
            endService(outcome.index);
        return;
    default:
        vDebugError(_log) << "Termination thread wait error:" << outcome.error << flush;
        return;
    }

    vDebug3(_log) << "Termination thread received a signal. Process" << ::getpid() << flush;
    if (!_restartRequested.load(std::memory_order_acquire)) {
        // The pool semaphore stays held until the process has ended.
        vDebug3(_log) << "Termination thread exiting process" << ::getpid() << flush;
        _host.endAfterRequest();
        return;
    }
    carryOutRestart(stop);
}

void VTerminationThread::carryOutRestart(int stop)
{
    // This process must not count among those the restart waits for.
    std::unique_ptr<VNamedSemaphore> own;
    {
        std::lock_guard<std::mutex> guard(_lock);
        own = std::move(_poolSemaphore);
    }
    own.reset();
    // Held until the restart has finished: processes waiting for it learn
    // from its absence that this process died before finishing.
    VNamedEvent initiator((names::restartInitiator), true, false);
    auto inProgress = std::make_unique<VNamedEvent>((names::shutdownInProgress), true, false);
    if (!inProgress->isOk()) {
        vDebugError(_log) << "Unable to create the shutdown in progress event. Error" << inProgress->errorString()
                          << flush;
        return;
    }

    // Every other PHP process holds the pool semaphore while it lives: once
    // a fresh one can be created, they are all gone.
    for (;;) {
        VNamedSemaphore pool((names::poolSemaphore), 1, INT_MAX);
        if (!pool.isOk()) {
            vDebugError(_log) << "Unable to check for existing pool semaphore. Error" << pool.errorString() << flush;
            break;
        }
        if (pool.created())
            break;
        const WaitOutcome outcome = waitForEventOrDescriptors(nullptr, {stop}, holdersCheckMs);
        if (outcome.kind == WaitOutcome::DescriptorReady)
            return; // the module is shutting down
    }

    vDebug3(_log) << "Shutdown manager is resetting the shutdown event. Process" << ::getpid() << flush;
    if (!_restartEvent->reset())
        vDebugError(_log) << "Unable to reset the restart event. Error" << _restartEvent->errorString() << flush;
    vDebug3(_log) << "Shutdown manager is reseting the shutdown in progress event" << flush;
    if (!inProgress->set())
        vDebugError(_log) << "Unable to set the shutdown in progress event. Error" << inProgress->errorString()
                          << flush;
    inProgress.reset();
    _host.endGracefully();
}

} // namespace vexoutils
