#pragma once

#include "veProcessConnection.h"
#include "veRequestData.h"

#include <QByteArray>

#include <cstddef>

// How a request talks back to its web server: the web-server adapter
// implements it. It keeps no per-request state, so any number of request
// threads may call it at once.
class veResponseHandler
{
public:
    virtual ~veResponseHandler() = default;

    // Sends body bytes to the client. False when they could not be sent for
    // a reason other than the client having gone away.
    virtual bool sendResponse(veNativeRequest request, const char* bytes, size_t length) = 0;
    // One response header, as the PHP process sent it. Repeated names are
    // all kept.
    virtual bool addHeader(veRequestData& data, const QByteArray& name, const QByteArray& value) = 0;
    // The last header has been passed on.
    virtual bool headersComplete(veRequestData& data) = 0;
    // Copies up to `length` bytes of the client's request body into
    // `connection`, writing with `timeoutMs`; returns how many bytes were
    // passed on. Exceptions of the connection pass through.
    virtual size_t readRequestBody(veRequestData& data, size_t length, veProcessConnection& connection,
                                   unsigned int timeoutMs) = 0;
    // The request has run to its end (asynchronous requests only).
    virtual bool requestFinished(veRequestData& data) = 0;
    // Sets the HTTP status the web server will answer with.
    virtual veNativeRequest setStatus(veRequestData& data, int status) = 0;
};
