/*
 * Decides where a request runs and who destroys it: this code after a synchronous run or a
 * refusal, the worker side once it is queued.
 */
#include "veRequestProcessor.h"

#include "veLoggerService.h"
#include "veRequestASynch.h"
#include "veStatisticsService.h"
#include "veStatsMsgCreator.h"
#include "veWorkerThreadPool.h"

veRequestProcessor& veRequestProcessor::instance()
{
    static veRequestProcessor processor;
    return processor;
}

int veRequestProcessor::process(veRequest* request, bool asynchronous)
{
    if (!asynchronous) {
        const int status = request->execute();
        delete request;
        return status;
    }
    auto* queued = dynamic_cast<veRequestASynch*>(request);
    if (!queued || !queued->workerThreadPool()) {
        VE_LOG(VE_LOG_ERROR, "A request without a worker pool cannot run in asynchronous mode.");
        delete request;
        return 500;
    }
    // Read before queuing: a worker may run and destroy the request as soon as addRequest() has
    // it.
    const int id = queued->requestData().requestId();
    queued->workerThreadPool()->addRequest(queued);
    veStatisticsService::instance().post(veStatsMsgCreator::instance().createRequestInQueue(id));
    return Queued;
}
