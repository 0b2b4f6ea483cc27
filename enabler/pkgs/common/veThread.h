#pragma once

#include "veConcurrencyCreator.h"
#include "veCriticalSection.h"

#include <cstdint>

// Base of every long-lived enabler thread. The body (`run`) polls
// `isStopRequested` between short blocking waits and returns once a stop was
// requested. `stop` only raises the flag: the owner waits for the thread with
// veConcurrencyCreator::waitForThreads and then closes its handle. The
// object must outlive its running body.
class veThread
{
public:
    enum State { NotStarted = 0, Running = 1, Stopping = 2 };

    veThread() = default;
    virtual ~veThread();
    veThread(const veThread&) = delete;
    veThread& operator=(const veThread&) = delete;

    virtual void run() = 0;
    // Starts the thread; false when it is not in its initial state or the
    // system refused to create it.
    virtual bool start();
    // Requests a stop and returns at once.
    virtual void stop();

    // Requests a stop and waits up to timeoutMs for the body to return; once
    // it has, closes the handle and returns to the initial state, so the
    // thread may be started again. True at once when it never started.
    bool stopThreadAndWait(unsigned int timeoutMs);

    bool isStopRequested() const;
    int getState() const;
    void setState(int state);

    uint32_t getThreadId() const;
    veThreadHandle getThreadHandle() const;
    // Used by the concurrency creator when it starts or closes the thread.
    void setThreadHandle(veThreadHandle handle, uint32_t threadId);

private:
    uint32_t m_threadId = 0;
    veThreadHandle m_threadHandle = nullptr;
    bool m_stopRequested = false;
    int m_state = NotStarted;
    mutable veCriticalSection m_lock;
};
