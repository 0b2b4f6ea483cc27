#include "ConfigWatcherThread.h"

#include "EventWait.h"
#include "RestartNames.h"
#include "VNamedEvent.h"

#include <cerrno>

#include <unistd.h>

namespace vexoutils {

bool checkIfProcessWithOldConfExits(VDebug::StreamId log)
{
    const VNamedEvent mark(names::processWithOldConf, true, false, 0660, VNamedEvent::Open::Existing);
    if (mark.isOk())
        return true;
    switch (mark.systemError()) {
    case ENOENT:
        return false;
    case EACCES:
        return true; // held by a process this one may not look into
    default:
        vDebug3(log) << "checkIfProcessWithOldConfExits returned error" << mark.errorString() << flush;
        return false;
    }
}

ConfigWatcherThread::ConfigWatcherThread(int shutdownEvent, VDebug::StreamId log)
    : _shutdownEvent(shutdownEvent)
    , _log(log)
{
}

ConfigWatcherThread::~ConfigWatcherThread() = default;

void ConfigWatcherThread::run(int stop)
{
    while (checkIfProcessWithOldConfExits(_log)) {
        vDebug3(_log) << "ConfigWatcherThread: process" << ::getpid()
                      << "found processes with old conf that are still alive." << flush;
        if (waitForEventOrDescriptors(nullptr, {stop, _shutdownEvent}, 1000).kind == WaitOutcome::DescriptorReady)
            return;
    }

    auto changeEvent = std::make_shared<VNamedEvent>((names::configurationChanged), true, false);
    if (!changeEvent->isOk()) {
        vDebugError(_log) << "ConfigWatcherThread: CreateEvent failed" << changeEvent->errorString() << flush;
        return;
    }
    if (!changeEvent->created())
        vDebug3(_log) << "Named event already exists." << flush;
    vDebug3(_log) << "ConfigWatcherThread: handle created:" << names::configurationChanged << flush;
    {
        std::lock_guard<std::mutex> guard(_lock);
        _changeEvent = changeEvent;
    }

    // A change may be marked a little late; the end of the process, which a
    // restart waits for, must not wait for this thread.
    const WaitOutcome outcome = waitForDescriptorsOrEvent(changeEvent.get(), {stop, _shutdownEvent}, -1);
    switch (outcome.kind) {
    case WaitOutcome::EventSet:
        mark();
        return;
    case WaitOutcome::DescriptorReady:
        return; // the module is shutting down, or the web server ends the process
    default:
        vDebugError(_log) << "Configuration thread wait error:" << outcome.error << flush;
        return;
    }
}

void ConfigWatcherThread::mark()
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_oldConfMark)
            return;
    }
    auto mark = std::make_unique<VNamedEvent>((names::processWithOldConf), true, false);
    if (!mark->isOk()) {
        vDebugError(_log) << "Unable to mark process with old configuration. process" << ::getpid() << ". Error"
                          << mark->errorString() << flush;
        return;
    }
    vDebug3(_log) << "Marked process with old configuration. process" << ::getpid() << flush;
    std::lock_guard<std::mutex> guard(_lock);
    if (!_oldConfMark)
        _oldConfMark = std::move(mark);
}

void ConfigWatcherThread::signalChange()
{
    std::shared_ptr<VNamedEvent> changeEvent;
    {
        std::lock_guard<std::mutex> guard(_lock);
        changeEvent = _changeEvent;
    }
    if (!changeEvent) {
        vDebugError(_log) << "Config Watcher Thread SetEvent failed. Error"
                          << "the change event is not created yet: processes with an older configuration still run"
                          << flush;
        return;
    }
    vDebug3(_log) << "handle called:" << names::configurationChanged << flush;
    if (!changeEvent->set()) {
        vDebugError(_log) << "Config Watcher Thread SetEvent failed. Error" << changeEvent->errorString() << flush;
        return;
    }
    // This process saw the change too: marked at once, the change shows in
    // every process from the caller's next line on, not only once some
    // watcher has noticed the event.
    mark();
}

} // namespace vexoutils
