#pragma once

#include <condition_variable>
#include <mutex>

// A process-local counting semaphore. Timed waits use the monotonic clock,
// so changes of the time of day do not shorten or stretch them.
class veSemaphore
{
public:
    explicit veSemaphore(unsigned int initialCount = 0) : m_count(initialCount) {}
    veSemaphore(const veSemaphore&) = delete;
    veSemaphore& operator=(const veSemaphore&) = delete;

    void acquire();
    // False when the count stayed 0 for timeoutMs milliseconds.
    bool tryAcquire(unsigned int timeoutMs);
    void release();

private:
    std::mutex m_lock;
    std::condition_variable m_released;
    unsigned int m_count; // guarded by m_lock
};
