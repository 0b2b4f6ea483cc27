#pragma once

#include "veRequestCreator.h"
#include "veResponseHandler.h"
#include "veBodySpool.h"

#include <QByteArray>
#include <QHash>

#include <memory>

class veClock;
class veConfig;
class veLoadBalancer;

// The enabler's face towards Apache: it makes requests from Apache's
// request records and carries the PHP answer back into them. It keeps no
// per-request state of its own (that is in veApacheRequestState), so any
// number of Apache and worker threads use it at once.
class veApacheServerAdapter : public veResponseHandler, public veRequestCreator
{
public:
    // All borrowed; they outlive the adapter.
    // `defaultIpcDirectory`: the socket directory of pools that name none;
    // `clock` (borrowed) times the requests.
    veApacheServerAdapter(veLoadBalancer& loadBalancer, const veConfig& config, const QByteArray& defaultIpcDirectory,
                          const veClock& clock);

    bool sendResponse(veNativeRequest request, const char* bytes, size_t length) override;
    bool flushResponse(veRequestData& data) override;
    bool addHeader(veRequestData& data, const QByteArray& name, const QByteArray& value) override;
    bool headersComplete(veRequestData& data) override;
    veBodyRead readRequestBody(veRequestData& data, char* buffer, size_t capacity, unsigned int timeoutMs,
                               size_t& got) override;
    bool requestFinished(veRequestData& data) override;
    veNativeRequest setStatus(veRequestData& data, int status) override;
    void setOutcome(veRequestData& data, veRequestOutcome outcome) override;
    bool clientHasGone(veRequestData& data) override;

    veRequest* createRequest(void* nativeRequest, const char* const* environment,
                             veWorkerThreadPool* workerPool) override;

    veLoadBalancer& loadBalancer() const { return m_loadBalancer; }

private:
    veLoadBalancer& m_loadBalancer;
    const veConfig& m_config;
    const veClock& m_clock;
    // Where each pool's requests keep bodies of unknown length, by MIME
    // type.
    QHash<QByteArray, std::shared_ptr<veBodySpool>> m_spools;
};
