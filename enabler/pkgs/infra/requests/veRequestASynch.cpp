/*
 * Serves a request as its synchronous base class does, then reports the end to the response
 * handler.
 */
#include "veRequestASynch.h"

veRequestASynch::veRequestASynch(std::unique_ptr<veRequestData> data, veLoadBalancer& loadBalancer,
                                 veResponseHandler& responseHandler, uint32_t requestDeadline,
                                 uint32_t connectionDeadline, const QByteArray& mimeType, veWorkerThreadPool* pool,
                                 const veClock& clock)
    : veRequestSynch(std::move(data), loadBalancer, responseHandler, requestDeadline, connectionDeadline, mimeType,
                     clock),
      m_pool(pool)
{
}

int veRequestASynch::execute()
{
    const int status = veRequestSynch::execute();
    // Comes last: the web server may complete the request from here on, so only the local status
    // is used afterwards.
    responseHandler().requestFinished(requestData());
    return status;
}
