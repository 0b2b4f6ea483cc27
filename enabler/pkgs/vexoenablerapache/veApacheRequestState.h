#pragma once

#include <condition_variable>
#include <mutex>

struct request_rec;

// What the Apache adapter keeps per request: the request record, whether a
// body byte went out, and, for a request run by a worker thread, when it
// finished. It lives on the handler's stack; the handler waits for a
// queued request to finish before it returns, so the record stays valid
// for the worker.
struct veApacheRequestState
{
    explicit veApacheRequestState(request_rec* request) : r(request) {}

    void markFinished(int finalStatus)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            status = finalStatus;
            finished = true;
        }
        changed.notify_all();
    }

    int waitUntilFinished()
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return finished; });
        return status;
    }

    request_rec* r;
    bool responseSent = false;
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
    int status = 0;
};
