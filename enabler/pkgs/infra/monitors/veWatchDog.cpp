/*
 * Runs a thread that takes requests from a queue and lets each act on the watchdog, which spreads
 * watched processes over monitors. post() queues a request, run() pops it and calls its execute(),
 * and placeProcess() finds a monitor for a process to be added. Once a stop ends the loop, the
 * same thread stops the monitors and waits for them. m_monitorsLock guards the list of monitors.
 */
#include "veWatchDog.h"

#include "veLoggerService.h"
#include "veProcessMonitor.h"
#include "veProcessMonitorFactory.h"
#include "veWatchDogRequest.h"

#include <list>

namespace {
constexpr unsigned int PollIntervalMs = 100;
}

veWatchDog::veWatchDog(veProcessMonitorFactory& monitors) : m_monitorFactory(monitors) {}

veWatchDog::~veWatchDog()
{
    // Deletes requests that never ran; the null that stopAndWait() may leave behind is harmless to
    // delete.
    veWatchDogRequest* request = nullptr;
    while (m_requests.popFront(request, 0))
        delete request;
}

void veWatchDog::post(veWatchDogRequest* request)
{
    m_requests.pushBack(request);
}

bool veWatchDog::stopAndWait(unsigned int timeoutMs)
{
    // An empty request wakes the thread from its wait for work, so that it
    // sees the stop at once.
    if (getState() != NotStarted) {
        // The stop must come before the empty request: run() checks for it after each pop and so
        // never executes the null.
        stop();
        m_requests.pushBack(nullptr);
    }
    return stopThreadAndWait(timeoutMs);
}

int veWatchDog::monitorCount()
{
    std::lock_guard<std::mutex> guard(m_monitorsLock);
    return static_cast<int>(m_monitors.size());
}

veProcessMonitor* veWatchDog::monitorAt(int index)
{
    std::lock_guard<std::mutex> guard(m_monitorsLock);
    if (index < 0 || index >= static_cast<int>(m_monitors.size()))
        return nullptr;
    return m_monitors[static_cast<size_t>(index)].get();
}

veProcessMonitor* veWatchDog::createMonitor()
{
    std::unique_ptr<veProcessMonitor> monitor = m_monitorFactory.create(MonitorWaitTimeoutMs);
    if (!monitor) {
        VE_LOG(VE_LOG_ERROR, "Could not create new monitor.");
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(m_monitorsLock);
    m_monitors.push_back(std::move(monitor));
    return m_monitors.back().get();
}

bool veWatchDog::placeProcess(veWatchDogRequestAdd* request)
{
    // A monitor takes 64 processes, so the 65th finds the first one full and leads to a second.
    for (int i = 0; i < monitorCount(); ++i)
        if (monitorAt(i)->addProcess(request))
            return true;
    veProcessMonitor* monitor = createMonitor();
    if (!monitor)
        return false;
    monitor->start();
    return monitor->addProcess(request);
}

void veWatchDog::stopMonitors()
{
    std::vector<std::unique_ptr<veProcessMonitor>> monitors;
    {
        std::lock_guard<std::mutex> guard(m_monitorsLock);
        // Taken out under the lock but awaited outside it, so that monitorCount() and monitorAt()
        // are not blocked meanwhile.
        monitors.swap(m_monitors);
    }
    std::list<veThread*> running;
    for (auto& monitor : monitors) {
        monitor->stop();
        if (monitor->getThreadHandle())
            running.push_back(monitor.get());
    }
    // Each monitor ends within one wait slice once woken; it must have ended
    // before the processes it looks at can be destroyed, so there is no
    // time limit here.
    veConcurrencyCreator& creator = veConcurrencyCreator::instance();
    creator.waitForThreads(running, veConcurrencyCreator::Infinite);
    for (veThread* monitor : running) {
        creator.closeThreadHandle(monitor);
        monitor->setState(NotStarted);
    }
}

void veWatchDog::run()
{
    veWatchDogRequest* request = nullptr;
    while (!isStopRequested()) {
        if (!m_requests.popFront(request, PollIntervalMs))
            continue;
        if (isStopRequested()) {
            delete request;
            break;
        }
        // After a true result the request is not deleted here, so execute() must have disposed of
        // it or passed it on.
        if (!request->execute(this)) {
            VE_LOG(VE_LOG_ERROR, "Watch dog failed processing request.");
            delete request;
        }
    }
    stopMonitors();
}
