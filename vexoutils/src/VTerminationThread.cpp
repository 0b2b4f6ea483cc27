#include "VTerminationThread.h"

#include "EventWait.h"
#include "HostControl.h"
#include "RestartNames.h"
#include "ShutdownEvent.h"
#include "VNamedEvent.h"
#include "VNamedSemaphore.h"

#include <climits>
#include <cstring>
#include <string>

#include <unistd.h>

namespace vexoutils {

VTerminationThread::VTerminationThread(std::shared_ptr<VNamedEvent> restartEvent, int shutdownEvent,
                                       HostControl& host, VDebug::StreamId log)
    : _restartEvent(std::move(restartEvent))
    , _shutdownEvent(shutdownEvent)
    , _host(host)
    , _log(log)
    , _pid(::getpid())
{
}

bool VTerminationThread::running()
{
    // A process forked from this one after the thread started has a copy
    // of this object but not the thread.
    if (::getpid() != _pid)
        return false;
    std::lock_guard<std::mutex> guard(_lock);
    return !_ended;
}

void VTerminationThread::waitUntilEnded()
{
    std::unique_lock<std::mutex> guard(_lock);
    _endedCondition.wait(guard, [this] { return _ended; });
}

void VTerminationThread::markEnded()
{
    std::lock_guard<std::mutex> guard(_lock);
    _ended = true;
    _endedCondition.notify_all();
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

    const WaitOutcome outcome = waitForEventOrDescriptors(_restartEvent.get(), {stop, _shutdownEvent, parent}, -1);
    if (parent >= 0)
        ::close(parent);
    switch (outcome.kind) {
    case WaitOutcome::EventSet:
        break;
    case WaitOutcome::DescriptorReady:
        if (outcome.index == 0)
            return; // the module is shutting down
        // The web server, or the parent process, has ended this process's
        // service: the host finishes its request and ends.
        if (outcome.index == 1)
            vDebug3(_log) << "Termination thread: the web server asked process" << ::getpid() << "to end" << flush;
        else
            vDebug3(_log) << "Termination thread: the parent process has ended. Process" << ::getpid() << flush;
        _host.askToEnd();
        return;
    default:
        vDebugError(_log) << "Termination thread wait error:" << outcome.error << flush;
        return;
    }

    vDebug3(_log) << "Termination thread received a signal. Process" << ::getpid() << flush;
    if (!_restartRequested.load(std::memory_order_acquire)) {
        vDebug3(_log) << "Termination thread exiting process" << ::getpid() << flush;
        _host.exitNow();
        return;
    }
    carryOutRestart(stop);
}

void VTerminationThread::carryOutRestart(int stop)
{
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
        const WaitOutcome outcome = waitForEventOrDescriptors(nullptr, {stop}, 1000);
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
