#include "veApacheServerAdapter.h"

#include "veApacheRequestState.h"
#include "veConfig.h"
#include "veLoadBalancer.h"
#include "veLoggerService.h"
#include "veProcessPoolDescriptor.h"
#include "veRequestASynch.h"
#include "veRequestDataApache.h"
#include "veStatisticsService.h"
#include "veStatsMsgCreator.h"
#include "veTickClock.h"

#include <cstdlib>
#include <cstring>
#include <memory>

// httpd.h first: the other Apache headers rely on its types.
#include <httpd.h>

#include <apr_strings.h>
#include <http_protocol.h>

namespace {

constexpr size_t BodySliceSize = 4096;

veApacheRequestState& stateOf(veNativeRequest request)
{
    return *static_cast<veApacheRequestState*>(request);
}

veApacheRequestState& stateOf(veRequestData& data)
{
    return stateOf(data.nativeRequest());
}

} // namespace

veApacheServerAdapter::veApacheServerAdapter(veLoadBalancer& loadBalancer, const veConfig& config)
    : m_loadBalancer(loadBalancer), m_config(config)
{
}

bool veApacheServerAdapter::sendResponse(veNativeRequest request, const char* bytes, size_t length)
{
    veApacheRequestState& state = stateOf(request);
    state.responseSent = true;
    request_rec* r = state.r;
    if (ap_rwrite(bytes, static_cast<int>(length), r) == static_cast<int>(length)) {
        ap_rflush(r);
        return true;
    }
    // Apache 2.4 takes all or nothing; what matters is whether the client
    // went away.
    if (r->connection->aborted) {
        VE_LOG(VE_LOG_DEBUG, "Could not send response : The remote client has closed the connection.");
        return true;
    }
    VE_LOG(VE_LOG_ERROR, "Unable to send a request response (sent %d out of %d bytes). Code %d.", 0,
           static_cast<int>(length), errno);
    return false;
}

bool veApacheServerAdapter::addHeader(veRequestData& data, const QByteArray& name, const QByteArray& value)
{
    request_rec* r = stateOf(data).r;
    if (name.compare("content-type", Qt::CaseInsensitive) == 0) {
        ap_set_content_type(r, apr_pstrmemdup(r->pool, value.constData(), static_cast<apr_size_t>(value.size())));
        return true;
    }
    if (name.compare("status", Qt::CaseInsensitive) == 0) {
        const int status = std::atoi(value.constData());
        // Apache keeps a status line only when it starts with the status.
        if (status >= 100 && status <= 599) {
            r->status = status;
            if (value.contains(' ') && value.size() > 4 && value[3] == ' ')
                r->status_line = apr_pstrmemdup(r->pool, value.constData(), static_cast<apr_size_t>(value.size()));
        }
        return true;
    }
    apr_table_add(r->headers_out, apr_pstrmemdup(r->pool, name.constData(), static_cast<apr_size_t>(name.size())),
                  apr_pstrmemdup(r->pool, value.constData(), static_cast<apr_size_t>(value.size())));
    return true;
}

bool veApacheServerAdapter::headersComplete(veRequestData&)
{
    return true;
}

size_t veApacheServerAdapter::readRequestBody(veRequestData& data, size_t length, veProcessConnection& connection,
                                              unsigned int timeoutMs)
{
    if (length == 0)
        return 0;
    auto& apacheData = static_cast<veRequestDataApache&>(data);
    request_rec* r = stateOf(data).r;
    if (!apacheData.isBodyStarted()) {
        if (!ap_should_client_block(r))
            return 0;
        apacheData.setBodyStarted(true);
    }
    char buffer[BodySliceSize];
    size_t passed = 0;
    while (passed < length) {
        const size_t wanted = std::min(BodySliceSize, length - passed);
        const long got = ap_get_client_block(r, buffer, static_cast<apr_size_t>(wanted));
        if (got < 1)
            return passed;
        size_t written = 0;
        connection.write(buffer, static_cast<size_t>(got), written, timeoutMs);
        passed += written;
        if (written < static_cast<size_t>(got))
            return passed;
    }
    return passed;
}

bool veApacheServerAdapter::requestFinished(veRequestData& data)
{
    stateOf(data).markFinished(data.status());
    return true;
}

veNativeRequest veApacheServerAdapter::setStatus(veRequestData& data, int status)
{
    stateOf(data).r->status = status;
    return data.nativeRequest();
}

veRequest* veApacheServerAdapter::createRequest(void* nativeRequest, const char* const* environment,
                                                veWorkerThreadPool* workerPool)
{
    request_rec* r = stateOf(nativeRequest).r;
    auto data = std::make_unique<veRequestDataApache>();
    data->setEnvironment(environment);
    data->setScriptPath(r->filename);
    data->setNativeRequest(nativeRequest);
    data->setRequestId(static_cast<int>(r->connection->id));

    const QByteArray mimeType(r->content_type ? r->content_type : "");
    veProcessPoolDescriptor* descriptor = m_config.poolDescriptor(mimeType);
    if (!descriptor) {
        VE_LOG(VE_LOG_ERROR, "Unable to retrieve corresponding process pool settings for mime type %s.",
               mimeType.constData());
        return nullptr;
    }
    const long long requestTimeoutMs = static_cast<long long>(descriptor->requestTimeout()) * 1000;
    const long long connectionTimeoutMs = static_cast<long long>(descriptor->connectionTimeout()) * 1000;
    if (requestTimeoutMs <= 0) {
        VE_LOG(VE_LOG_ERROR, "Unable to retrieve request timeout for mime type %s.", mimeType.constData());
        return nullptr;
    }
    const uint32_t now = veTickClock::system().now();
    const uint32_t requestDeadline = now + static_cast<uint32_t>(requestTimeoutMs);
    const uint32_t connectionDeadline = now + static_cast<uint32_t>(connectionTimeoutMs);
    const int id = data->requestId();

    veRequest* request;
    if (workerPool)
        request = new veRequestASynch(std::move(data), m_loadBalancer, *this, requestDeadline, connectionDeadline,
                                      mimeType, workerPool);
    else
        request = new veRequestSynch(std::move(data), m_loadBalancer, *this, requestDeadline, connectionDeadline,
                                     mimeType);
    veStatisticsService::instance().post(veStatsMsgCreator::instance().createNewRequest(id));
    return request;
}
