#pragma once

#include "veProcessConnection.h"

#include <QByteArray>

// The web server's own record of a request (an Apache request_rec), passed
// through the enabler untouched and handed back to the web-server adapter.
using veNativeRequest = void*;

// What the web server knows about one request, behind an interface that
// each web-server adapter implements. The request that holds it is its only
// user, on one thread at a time.
class veRequestData
{
public:
    virtual ~veRequestData() = default;

    // The CGI variables, each "name=value", ending with a null entry. Not
    // owned: the web server keeps them alive for the request's life.
    virtual void setEnvironment(const char* const* environment) = 0;
    virtual const char* const* environment() const = 0;
    // Extended requests also pass their user, group and root to the process.
    virtual void setExtended(bool extended) = 0;
    virtual bool isExtended() const = 0;
    virtual void setUserId(int userId) = 0;
    virtual int userId() const = 0;
    virtual void setGroupId(int groupId) = 0;
    virtual int groupId() const = 0;
    virtual void setRoot(const QByteArray& root) = 0;
    virtual QByteArray root() const = 0;
    // Tags the request's log lines, records and statistics.
    virtual void setRequestId(int requestId) = 0;
    virtual int requestId() const = 0;
    virtual void setNativeRequest(veNativeRequest request) = 0;
    virtual veNativeRequest nativeRequest() const = 0;
    // The HTTP status the request ends with; 0 while nothing set one.
    virtual void setStatus(int status) = 0;
    virtual int status() const = 0;
    virtual void setScriptPath(const QByteArray& path) = 0;
    virtual QByteArray scriptPath() const = 0;
    // The client's address as text, for the status table; owned by the web
    // server for the request's life. Empty when unknown.
    void setClientAddress(const char* address) { m_clientAddress = address ? address : ""; }
    const char* clientAddress() const { return m_clientAddress; }
    // The client sends a body without telling its length (chunked, or
    // HTTP/2 without Content-Length): CONTENT_LENGTH is not in the
    // environment, and the body is read whole before it is sent on.
    void setBodyLengthUnknown(bool unknown) { m_bodyLengthUnknown = unknown; }
    bool isBodyLengthUnknown() const { return m_bodyLengthUnknown; }
    virtual void setAuxiliaryText(const QByteArray& text) = 0;
    virtual QByteArray auxiliaryText() const = 0;
    // A user token to act as while talking to the process; none where the
    // platform or the adapter has no such thing.
    virtual void setImpersonationToken(veSystemHandle token) = 0;
    virtual veSystemHandle impersonationToken() const = 0;

private:
    const char* m_clientAddress = "";
    bool m_bodyLengthUnknown = false;
};
