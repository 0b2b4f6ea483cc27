/*
 * Keeps the process-wide assertion state and ends the process on a failed check. Handlers sit in
 * one list that registration and notification share under its mutex, while the debugger setting is
 * a lone atomic flag that needs no lock. vAssertFailed() writes its report and aborts without
 * going through the handler list.
 */
#include "VAssert.h"

#include "VMutex.h"

#include <atomic>
#include <cstdlib>

namespace {

struct HandlerList
{
    VMutex mutex;
    QList<VAssertionFailedHandler*> handlers;
};

// Leaked on purpose: assertions may fire while static destructors run.
HandlerList& handlerList()
{
    static HandlerList* list = new HandlerList;
    return *list;
}

std::atomic<bool> waitForDebugger{false};

} // namespace

VAssertionFailedHandler::~VAssertionFailedHandler() = default;

void VAssert::registerAssertionFailedHandler(VAssertionFailedHandler* handler)
{
    HandlerList& list = handlerList();
    list.mutex.lock();
    list.handlers.append(handler);
    list.mutex.unlock();
}

void VAssert::handleFailedAssertion()
{
    HandlerList& list = handlerList();
    // The lock is held while the handlers run, so a registration from another thread waits for
    // them.
    list.mutex.lock();
    for (VAssertionFailedHandler* handler : list.handlers)
        handler->assertionFailed();
    list.mutex.unlock();
}

void VAssert::setWaitForDebugger(bool wait)
{
    waitForDebugger.store(wait);
}

bool VAssert::shouldWaitForDebugger()
{
    return waitForDebugger.load();
}

void vAssertFailed(const char* file, int line, const char* expression, const char* message,
                   VDebug::StreamId stream)
{
    vDebugSystem(stream) << '[' << file << ':' << static_cast<unsigned int>(line) << ']'
                         << expression << flush;
    if (message)
        vDebugSystem(stream) << message << flush;
    std::abort();
}
