#pragma once

// Test double of the web server's side of a request. Not thread-safe.

#include "veBodySpool.h"
#include "veRequestDataApache.h"
#include "veResponseHandler.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

// Records every call; the client's body comes from `clientBody`.
class veRecordingResponseHandler : public veResponseHandler
{
public:
    bool sendResponse(veNativeRequest, const char* bytes, size_t length) override
    {
        if (!sendResult)
            return false;
        if (headersCompleteCalls == 0)
            bodyBeforeHeaders = true;
        body.append(bytes, static_cast<qsizetype>(length));
        events.append("body " + QByteArray(bytes, static_cast<qsizetype>(length)));
        return true;
    }
    bool flushResponse(veRequestData&) override
    {
        events.append("flush");
        return flushResult;
    }
    bool addHeader(veRequestData&, const QByteArray& name, const QByteArray& value) override
    {
        headers.push_back({name, value});
        return true;
    }
    bool headersComplete(veRequestData&) override
    {
        ++headersCompleteCalls;
        return true;
    }
    // Serves `clientBody` in slices of at most `clientSlice` bytes, then ends
    // as `clientEnd` says.
    veBodyRead readRequestBody(veRequestData&, char* buffer, size_t capacity, unsigned int timeoutMs,
                               size_t& got) override
    {
        bodyTimeouts.push_back(timeoutMs);
        got = 0;
        const size_t left = static_cast<size_t>(clientBody.size()) - clientBodyPosition;
        if (left == 0)
            return clientEnd;
        got = std::min({capacity, left, clientSlice});
        std::memcpy(buffer, clientBody.constData() + clientBodyPosition, got);
        clientBodyPosition += got;
        events.append("read " + QByteArray::number(static_cast<qulonglong>(got)));
        return veBodyRead::Data;
    }
    bool requestFinished(veRequestData& data) override
    {
        ++requestFinishedCalls;
        finished.push_back({data.requestId(), data.status()});
        return true;
    }
    veNativeRequest setStatus(veRequestData& data, int status) override
    {
        statuses.push_back(status);
        events.append("status " + QByteArray::number(status));
        return data.nativeRequest();
    }
    void setOutcome(veRequestData&, veRequestOutcome value) override
    {
        outcomes.push_back(value);
    }
    bool clientHasGone(veRequestData&) override { return clientGone; }

    bool sendResult = true;
    bool flushResult = true;
    bool clientGone = false;
    QByteArray clientBody;
    size_t clientBodyPosition = 0;
    size_t clientSlice = 4096;
    veBodyRead clientEnd = veBodyRead::End;
    std::vector<unsigned int> bodyTimeouts;
    std::vector<veRequestOutcome> outcomes;

    std::vector<std::pair<QByteArray, QByteArray>> headers;
    int headersCompleteCalls = 0;
    QByteArray body;
    bool bodyBeforeHeaders = false;
    std::vector<int> statuses;
    QList<QByteArray> events;
    int requestFinishedCalls = 0;
    // The id and status of each request as it was finished.
    std::vector<std::pair<int, int>> finished;
};
