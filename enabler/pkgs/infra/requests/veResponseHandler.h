#pragma once

#include "veProcessConnection.h"
#include "veRequestData.h"

#include <QByteArray>

#include <cstddef>

// What one read of the client's request body gave.
enum class veBodyRead
{
    Data,      // bytes arrived
    End,       // the web server holds no more of the body
    TimedOut,   // the client sent nothing more within the time allowed
    ClientGone, // the client closed the connection or sent a broken body
    TooLarge    // the body passes the web server's own limit (logged there)
};

// How a request ended, as the web server must finish it.
enum class veRequestOutcome
{
    Served,             // the PHP answer was passed on whole
    FailedBeforeOutput, // failed before any body byte reached the client:
                        // the web server answers with the request's status
    FailedAfterOutput   // failed after body bytes went out: the client must
                        // see a broken answer, never a complete one
};

// How a request talks back to its web server: the web-server adapter
// implements it. It keeps no per-request state, so any number of request
// threads may call it at once.
class veResponseHandler
{
public:
    virtual ~veResponseHandler() = default;

    // Hands body bytes on towards the client; they may wait in the web
    // server's buffers until flushResponse. False when they could not be
    // sent for a reason other than the client having gone away.
    virtual bool sendResponse(veNativeRequest request, const char* bytes, size_t length) = 0;
    // Sends what waits in the web server's buffers to the client now.
    virtual bool flushResponse(veRequestData& data) = 0;
    // One response header, as the PHP process sent it. Repeated names are
    // all kept.
    virtual bool addHeader(veRequestData& data, const QByteArray& name, const QByteArray& value) = 0;
    // The last header has been passed on.
    virtual bool headersComplete(veRequestData& data) = 0;
    // Reads up to `capacity` bytes of the client's request body into
    // `buffer`, waiting at most timeoutMs; `got` receives how many arrived
    // (Data only).
    virtual veBodyRead readRequestBody(veRequestData& data, char* buffer, size_t capacity, unsigned int timeoutMs,
                                       size_t& got) = 0;
    // The request has run to its end (asynchronous requests only).
    virtual bool requestFinished(veRequestData& data) = 0;
    // Sets the HTTP status the web server will answer with.
    virtual veNativeRequest setStatus(veRequestData& data, int status) = 0;
    // How the request ended; told once, before requestFinished.
    virtual void setOutcome(veRequestData& data, veRequestOutcome outcome) = 0;
    // Whether the client has gone away: what is still sent is dropped.
    virtual bool clientHasGone(veRequestData& data) = 0;
};
