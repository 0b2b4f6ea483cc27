#pragma once

#include "veMessageQueueTSBlock.h"
#include "veThread.h"

#include <list>

class veRequest;
class veResponseHandler;

// A fixed set of worker threads that execute queued requests in the order
// they were queued. At most `threadCount` requests run at once; the queue
// has no limit.
class veWorkerThreadPool : public veThread
{
public:
    static constexpr unsigned int PollIntervalMs = 100;

    explicit veWorkerThreadPool(int threadCount);
    // Stops and joins the workers (see stopAndWait) if they still run.
    ~veWorkerThreadPool() override;

    // Starts every worker; false when the count is below 1 or a worker could
    // not be created (the ones created so far keep running).
    bool start() override;
    // Queues a request; the pool owns it from now on.
    virtual void addRequest(veRequest* request);
    // Stops the workers and waits up to timeoutMs for them. Requests still
    // queued are answered with 503 through `responseHandler`, told finished
    // and destroyed, so nobody waits for them in vain. True when every
    // worker ended.
    bool stopAndWait(unsigned int timeoutMs, veResponseHandler* responseHandler);

    int threadCount() const { return m_threadCount; }

protected:
    void run() override;

private:
    int m_threadCount;
    veMessageQueueTSBlock<veRequest*> m_requests;
    std::list<veThreadHandle> m_threadHandles;
    std::list<uint32_t> m_threadIds;
};
