#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

// The end of a request that a worker thread runs while the web server's
// thread waits for it. Shared ownership: the waiting thread may wake, return
// and drop its reference while the finishing thread is still inside
// markFinished, so each side holds the record through a
// std::shared_ptr (see veRequestCompletionRef) and neither outlives it.
class veRequestCompletion
{
public:
    // Records the final status and wakes the waiter.
    void markFinished(int status)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_status = status;
        m_finished = true;
        m_changed.notify_all();
    }

    // Blocks until markFinished; returns its status.
    int waitUntilFinished()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [this] { return m_finished; });
        return m_status;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_finished = false;
    int m_status = 0;
};

using veRequestCompletionRef = std::shared_ptr<veRequestCompletion>;
