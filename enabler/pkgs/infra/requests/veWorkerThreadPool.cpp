/*
 * Runs queued requests on a fixed number of threads, which share this object's run() and its
 * queue. addRequest hands a request over for good: whoever pops it, a worker or stopAndWait,
 * deletes it.
 */
#include "veWorkerThreadPool.h"

#include "veLoggerService.h"
#include "veRequest.h"
#include "veResponseHandler.h"

veWorkerThreadPool::veWorkerThreadPool(int threadCount) : m_threadCount(threadCount) {}

veWorkerThreadPool::~veWorkerThreadPool()
{
    // Waits without limit, since the threads still use this object and its queue.
    if (!m_threadHandles.empty())
        stopAndWait(veConcurrencyCreator::Infinite, nullptr);
}

bool veWorkerThreadPool::start()
{
    if (m_threadCount < 1) {
        VE_LOG(VE_LOG_ERROR, "The number of worker threads must be at least 1, found %d.", m_threadCount);
        return false;
    }
    veConcurrencyCreator& creator = veConcurrencyCreator::instance();
    for (int i = 0; i < m_threadCount; ++i) {
        veThreadHandle handle = nullptr;
        uint32_t id = 0;
        // Threads already started keep running; their recorded handles let the destructor stop
        // them.
        if (!creator.createThread(this, handle, id))
            return false;
        m_threadHandles.push_back(handle);
        m_threadIds.push_back(id);
    }
    return true;
}

void veWorkerThreadPool::addRequest(veRequest* request)
{
    m_requests.pushBack(request);
}

void veWorkerThreadPool::run()
{
    veRequest* request = nullptr;
    while (!isStopRequested()) {
        // The bounded wait lets an idle worker notice a stop request.
        if (!m_requests.popFront(request, PollIntervalMs))
            continue;
        request->execute();
        delete request;
    }
}

bool veWorkerThreadPool::stopAndWait(unsigned int timeoutMs, veResponseHandler* responseHandler)
{
    stop();
    veConcurrencyCreator& creator = veConcurrencyCreator::instance();
    const bool ended = creator.waitForThreads(m_threadHandles, timeoutMs);
    if (ended)
        creator.closeHandles(m_threadHandles);

    veRequest* request = nullptr;
    // Requests no worker took are answered with 503, or deleted unanswered when no handler is
    // given.
    while (m_requests.popFront(request, 0)) {
        if (responseHandler) {
            request->requestData().setStatus(503);
            responseHandler->setStatus(request->requestData(), 503);
            responseHandler->requestFinished(request->requestData());
        }
        delete request;
    }
    return ended;
}
