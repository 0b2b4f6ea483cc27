#pragma once

#include "veRequestSynch.h"

class veWorkerThreadPool;

// A request run by a worker thread instead of the web server's thread. It
// is served like a synchronous one and then tells the response handler that
// it has finished, so that the web server can complete it.
class veRequestASynch : public veRequestSynch
{
public:
    // `pool` runs the request; it is not owned.
    veRequestASynch(std::unique_ptr<veRequestData> data, veLoadBalancer& loadBalancer,
                    veResponseHandler& responseHandler, uint32_t requestDeadline, uint32_t connectionDeadline,
                    const QByteArray& mimeType, veWorkerThreadPool* pool,
                    const veClock& clock = veSystemClock::shared());

    int execute() override;

    veWorkerThreadPool* workerThreadPool() const { return m_pool; }

private:
    veWorkerThreadPool* m_pool;
};
