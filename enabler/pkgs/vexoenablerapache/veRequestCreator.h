#pragma once

class veRequest;
class veWorkerThreadPool;

// Turns a web server's request into an enabler request.
class veRequestCreator
{
public:
    virtual ~veRequestCreator() = default;
    // `nativeRequest` is the adapter's own per-request record; `environment`
    // the CGI variables ("name=value", null-terminated), kept alive by the
    // server for the request's life. A request that carries `workerPool`
    // runs asynchronously. Null when the request cannot be served.
    virtual veRequest* createRequest(void* nativeRequest, const char* const* environment,
                                     veWorkerThreadPool* workerPool) = 0;
};
