/*
 * Keeps the locked set of watched requests, keyed by process handle, and wakes the thread after
 * each addition; the waiting itself is left to a subclass.
 */
#include "veProcessMonitor.h"

#include "veLoggerService.h"
#include "veProcess.h"
#include "veWatchDogRequest.h"

#include <mutex>

veProcessMonitor::~veProcessMonitor()
{
    for (const auto& entry : m_watched.entries())
        delete entry.second;
}

bool veProcessMonitor::addProcess(veWatchDogRequestAdd* request)
{
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        if (m_watched.size() >= Capacity)
            return false;
        // A request for the same handle is replaced; it belonged to this
        // monitor, so it goes now.
        veWatchDogRequestAdd* replaced = nullptr;
        // The inequality keeps a request added twice from being destroyed while it stays in the
        // map.
        if (m_watched.find(request->process()->handle(), replaced) && replaced != request)
            delete replaced;
        m_watched.insert(request->process()->handle(), request);
        m_changed = true;
        // Logged with the lock still held: after that the monitor thread may report the exit and
        // the listener may destroy the request.
        VE_LOG(VE_LOG_DEBUG, "(Process Monitor) Adding process %d.", request->process()->pid());
    }
    wake();
    return true;
}

int veProcessMonitor::watchedCount()
{
    std::lock_guard<veCriticalSection> guard(m_lock);
    return m_watched.size();
}
