#include "veApacheServerAdapter.h"

#include "veApacheRequestState.h"
#include "veConfig.h"
#include "veDecimal.h"
#include "veLoadBalancer.h"
#include "veLoggerService.h"
#include "veProcessPoolDescriptor.h"
#include "veRequestASynch.h"
#include "veRequestDataApache.h"
#include "veStatisticsService.h"
#include "veStatsMsgCreator.h"
#include "veClock.h"
#include "vePlatformToolkit.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

// httpd.h first: the other Apache headers rely on its types.
#include <httpd.h>

#include <apr_buckets.h>
#include <apr_strings.h>
#include <http_core.h>
#include <http_protocol.h>
#include <util_filter.h>

namespace {

// The cast is unchecked, so the pointer must be the veApacheRequestState given to createRequest,
// not the request_rec.
veApacheRequestState& stateOf(veNativeRequest request)
{
    return *static_cast<veApacheRequestState*>(request);
}

veApacheRequestState& stateOf(veRequestData& data)
{
    return stateOf(data.nativeRequest());
}

// Bounds the next blocking read or write on the client's connection.
void boundClientIo(request_rec* r, unsigned int timeoutMs)
{
    // APR takes a timeout of 0 as non-blocking, so a spent budget is raised to 1 ms: the call
    // still counts as a bounded wait and then times out.
    if (apr_socket_t* socket = ap_get_conn_socket(r->connection))
        apr_socket_timeout_set(socket, apr_time_from_msec(std::max(timeoutMs, 1u)));
}

// Bounds the client's next write by what is left of the request's time.
void boundByRequestDeadline(const veApacheRequestState& state, const veClock& clock)
{
    boundClientIo(state.r, veClock::remainingMs(state.requestDeadline, clock.tickMs()));
}

// Request ids for log lines and statistics: unique for the life of the
// process, unlike the connection's id, which a later connection reuses.
std::atomic<int> g_requestSerial{0};

} // namespace

veApacheServerAdapter::veApacheServerAdapter(veLoadBalancer& loadBalancer, const veConfig& config,
                                             const QByteArray& defaultIpcDirectory, const veClock& clock)
    : m_loadBalancer(loadBalancer), m_config(config), m_clock(clock)
{
    QHash<QByteArray, std::shared_ptr<veBodySpool>> byDirectory;
    for (const veProcessPoolDescriptor* pool : config.poolDescriptors()) {
        // The pool's socket directory: the server's user alone may enter
        // it, and it lasts as long as the server (the per-process folder
        // below it goes and comes with the processes).
        const QByteArray directory =
            pool->ipcDir().isEmpty() ? defaultIpcDirectory : pool->ipcDir();
        std::shared_ptr<veBodySpool>& spool = byDirectory[directory];
        if (!spool)
            spool = vePlatformToolkit::createBodySpool(directory);
        m_spools.insert(pool->mimeType(), spool);
    }
}

bool veApacheServerAdapter::sendResponse(veNativeRequest request, const char* bytes, size_t length)
{
    veApacheRequestState& state = stateOf(request);
    state.responseSent = true;
    request_rec* r = state.r;
    if (r->connection->aborted)
        return true;
    boundByRequestDeadline(state, m_clock);
    if (ap_rwrite(bytes, static_cast<int>(length), r) == static_cast<int>(length))
        return true;
    // Apache takes all or nothing, and marks the connection aborted when
    // the client went away or did not take the bytes in time.
    if (r->connection->aborted) {
        VE_LOG(VE_LOG_DEBUG, "Could not send response : The remote client has closed the connection.");
        return true;
    }
    VE_LOG(VE_LOG_ERROR, "Unable to send a request response (sent %d out of %d bytes). Code %d.", 0,
           static_cast<int>(length), errno);
    return false;
}

bool veApacheServerAdapter::flushResponse(veRequestData& data)
{
    veApacheRequestState& state = stateOf(data);
    request_rec* r = state.r;
    if (r->connection->aborted)
        return true;
    boundByRequestDeadline(state, m_clock);
    if (ap_rflush(r) == APR_SUCCESS || r->connection->aborted)
        return true;
    VE_LOG(VE_LOG_ERROR, "Unable to send a request response to the client. Code %d.", errno);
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
        const int status = int(veLeadingDecimal({value.constData(), size_t(value.size())}, INT_MIN, INT_MAX));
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

// Nothing to send here: Apache writes the headers itself ahead of the first output, so they must
// be added before that.
bool veApacheServerAdapter::headersComplete(veRequestData&)
{
    return true;
}

veBodyRead veApacheServerAdapter::readRequestBody(veRequestData& data, char* buffer, size_t capacity,
                                                  unsigned int timeoutMs, size_t& got)
{
    got = 0;
    veApacheRequestState& state = stateOf(data);
    request_rec* r = state.r;
    if (!state.bodyStarted) {
        state.bodyStarted = true;
        if (!ap_should_client_block(r))
            return veBodyRead::End;
    }
    if (capacity == 0)
        return veBodyRead::Data;
    boundClientIo(r, timeoutMs);
    apr_bucket_brigade* brigade = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    const apr_status_t status =
        ap_get_brigade(r->input_filters, brigade, AP_MODE_READBYTES, APR_BLOCK_READ, static_cast<apr_off_t>(capacity));
    if (status != APR_SUCCESS) {
        apr_brigade_destroy(brigade);
        if (APR_STATUS_IS_TIMEUP(status) || APR_STATUS_IS_EAGAIN(status))
            return veBodyRead::TimedOut;
        // A filter that answered already (a body over LimitRequestBody
        // gets Apache's own 413) leaves its status in the request.
        if (status == AP_FILTER_ERROR)
            state.answeredByApache = true;
        if (APR_STATUS_IS_ENOSPC(status) || (status == AP_FILTER_ERROR && r->status == HTTP_REQUEST_ENTITY_TOO_LARGE)) {
            VE_LOG(VE_LOG_INFO, "Request for %s: The request body is larger than LimitRequestBody (%lld bytes).",
                   r->filename, static_cast<long long>(ap_get_limit_req_body(r)));
            return veBodyRead::TooLarge;
        }
        return veBodyRead::ClientGone;
    }
    bool ended = false;
    for (apr_bucket* bucket = APR_BRIGADE_FIRST(brigade); bucket != APR_BRIGADE_SENTINEL(brigade);
         bucket = APR_BUCKET_NEXT(bucket)) {
        if (APR_BUCKET_IS_EOS(bucket)) {
            ended = true;
            break;
        }
        if (APR_BUCKET_IS_METADATA(bucket))
            continue;
        const char* bytes = nullptr;
        apr_size_t length = 0;
        if (apr_bucket_read(bucket, &bytes, &length, APR_BLOCK_READ) != APR_SUCCESS) {
            apr_brigade_destroy(brigade);
            return veBodyRead::ClientGone;
        }
        length = std::min<apr_size_t>(length, capacity - got);
        std::memcpy(buffer + got, bytes, length);
        got += length;
    }
    apr_brigade_destroy(brigade);
    r->read_length += static_cast<apr_off_t>(got);
    if (got > 0)
        return veBodyRead::Data;
    // An end of the body before its announced length without the client
    // going away: Apache has taken the body already (an error document, a
    // body it discarded), so what arrived is all there is.
    return ended || !r->connection->aborted ? veBodyRead::End : veBodyRead::ClientGone;
}

bool veApacheServerAdapter::requestFinished(veRequestData& data)
{
    // Held by this thread until markFinished returns: the handler may wake,
    // return and drop the state meanwhile.
    const veRequestCompletionRef completion = stateOf(data).completion;
    completion->markFinished(data.status());
    return true;
}

veNativeRequest veApacheServerAdapter::setStatus(veRequestData& data, int status)
{
    veApacheRequestState& state = stateOf(data);
    if (!state.answeredByApache)
        state.r->status = status;
    return data.nativeRequest();
}

// Written into the handler's state, so it must come before requestFinished.
void veApacheServerAdapter::setOutcome(veRequestData& data, veRequestOutcome outcome)
{
    stateOf(data).outcome = outcome;
}

// Reports what Apache noticed during earlier reads or writes; it does not probe the connection.
bool veApacheServerAdapter::clientHasGone(veRequestData& data)
{
    return stateOf(data).r->connection->aborted;
}

veRequest* veApacheServerAdapter::createRequest(void* nativeRequest, const char* const* environment,
                                                veWorkerThreadPool* workerPool)
{
    veApacheRequestState& state = stateOf(nativeRequest);
    request_rec* r = state.r;
    auto data = std::make_unique<veRequestDataApache>();
    data->setEnvironment(environment);
    data->setScriptPath(r->filename);
    data->setClientAddress(r->useragent_ip);
    data->setNativeRequest(nativeRequest);
    data->setRequestId((g_requestSerial.fetch_add(1, std::memory_order_relaxed) & 0x7FFFFFFF) + 1);
    data->setBodyLengthUnknown(r->read_chunked != 0);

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
    const uint32_t now = m_clock.tickMs();
    const uint32_t requestDeadline = now + static_cast<uint32_t>(requestTimeoutMs);
    const uint32_t connectionDeadline = now + static_cast<uint32_t>(connectionTimeoutMs);
    state.requestDeadline = requestDeadline;
    const int id = data->requestId();

    veRequestSynch* request;
    if (workerPool)
        request = new veRequestASynch(std::move(data), m_loadBalancer, *this, requestDeadline, connectionDeadline,
                                      mimeType, workerPool, m_clock);
    else
        request = new veRequestSynch(std::move(data), m_loadBalancer, *this, requestDeadline, connectionDeadline,
                                     mimeType, m_clock);
    request->setBodySpooling({m_config.maxBodyWithoutLength(), "maxBodyWithoutLengthKB", m_spools.value(mimeType).get()});
    veStatisticsService::instance().post(veStatsMsgCreator::instance().createNewRequest(id));
    return request;
}
