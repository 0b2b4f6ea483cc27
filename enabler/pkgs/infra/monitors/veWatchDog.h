#pragma once

#include "veMessageQueueTSBlock.h"
#include "veMonitorPlacer.h"
#include "veThread.h"

#include <memory>
#include <mutex>
#include <vector>

class veProcessMonitor;
class veProcessMonitorFactory;
class veWatchDogRequest;

// Hands each new process to a monitor with room, creating monitors as
// needed; stops and joins every monitor when its own thread ends.
class veWatchDog : public veThread, public veMonitorPlacer
{
public:
    static constexpr unsigned int MonitorWaitTimeoutMs = 100;

    // `monitors` is borrowed.
    explicit veWatchDog(veProcessMonitorFactory& monitors);
    // Requests still queued are destroyed; monitors must have been stopped
    // (stopAndWait) before.
    ~veWatchDog() override;

    // Queues a request; the watchdog owns it from now on, until a monitor
    // accepts it.
    virtual void post(veWatchDogRequest* request);
    // True at once when the thread is not running; otherwise stops it and
    // waits up to timeoutMs. The thread joins its monitors before it ends.
    virtual bool stopAndWait(unsigned int timeoutMs);
    virtual int monitorCount();
    // Null for an index at or beyond the count.
    virtual veProcessMonitor* monitorAt(int index);
    // Creates a monitor (not yet started) and appends it; null on failure.
    virtual veProcessMonitor* createMonitor();
    // Stops every monitor, waits until each has ended and destroys them.
    virtual void stopMonitors();
    // What requests to watch a process ask for; a monitor created for one
    // is started at once.
    bool placeProcess(veWatchDogRequestAdd* request) override;

protected:
    void run() override;

private:
    veProcessMonitorFactory& m_monitorFactory;
    veMessageQueueTSBlock<veWatchDogRequest*> m_requests;
    std::mutex m_monitorsLock; // guards the list, not the monitors
    std::vector<std::unique_ptr<veProcessMonitor>> m_monitors;
};
