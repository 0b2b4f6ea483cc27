#pragma once

#include <semaphore.h>

// A process-local counting semaphore. Timed waits use the monotonic clock,
// so changes of the time of day do not shorten or stretch them.
class veSemaphore
{
public:
    explicit veSemaphore(unsigned int initialCount = 0);
    ~veSemaphore();
    veSemaphore(const veSemaphore&) = delete;
    veSemaphore& operator=(const veSemaphore&) = delete;

    void acquire();
    // False when the count stayed 0 for timeoutMs milliseconds.
    bool tryAcquire(unsigned int timeoutMs);
    void release();

private:
    sem_t m_semaphore;
};
