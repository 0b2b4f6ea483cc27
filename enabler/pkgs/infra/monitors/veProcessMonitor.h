#pragma once

#include "veCriticalSection.h"
#include "veFixedMap.h"
#include "veThread.h"

class veWatchDogRequestAdd;

// A thread that waits for up to 64 processes to end and reports each end
// once to the listener of its request. Processes are added by the watchdog
// thread; the monitor's lock guards the watched set.
class veProcessMonitor : public veThread
{
public:
    static constexpr int Capacity = 64;

    explicit veProcessMonitor(unsigned int waitTimeoutMs) : m_waitTimeoutMs(waitTimeoutMs) {}
    // Destroys the requests of processes still watched. The thread must
    // have ended.
    ~veProcessMonitor() override;

    // Watches the request's process, taking ownership of the request; a
    // request for the same process handle is replaced and destroyed. False,
    // changing nothing, when the monitor already watches 64.
    virtual bool addProcess(veWatchDogRequestAdd* request);
    int watchedCount();

protected:
    // Lets a waiting monitor thread notice a change at once.
    virtual void wake() {}

    unsigned int m_waitTimeoutMs;
    veCriticalSection m_lock;
    // Guarded by m_lock: process handle to request, and whether it changed
    // since the thread last looked.
    veFixedMap<int, veWatchDogRequestAdd*> m_watched{Capacity};
    bool m_changed = false;
};
