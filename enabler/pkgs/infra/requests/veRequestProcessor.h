#pragma once

class veRequest;

// Runs a request on the calling thread, or queues it for the worker threads
// in asynchronous mode. One process-wide instance.
class veRequestProcessor
{
public:
    // The status of a request queued for a worker: the worker completes it.
    static constexpr int Queued = -1;

    static veRequestProcessor& instance();

    // Takes ownership of the request. Synchronous: executes it and returns
    // its status. Asynchronous: queues it with the worker pool it carries and
    // returns Queued; a request that carries no pool cannot be queued and is
    // answered 500.
    int process(veRequest* request, bool asynchronous);
};
