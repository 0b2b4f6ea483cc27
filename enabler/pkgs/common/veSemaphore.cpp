/*
 * Counts under a mutex and wakes waiters through a condition variable; the predicates recheck the
 * count, so a spurious wakeup takes nothing.
 */
#include "veSemaphore.h"

#include <chrono>

void veSemaphore::acquire()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_released.wait(lock, [this] { return m_count > 0; });
    --m_count;
}

bool veSemaphore::tryAcquire(unsigned int timeoutMs)
{
    // A steady_clock deadline makes the wait monotonic.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_released.wait_until(lock, deadline, [this] { return m_count > 0; }))
        return false;
    --m_count;
    return true;
}

void veSemaphore::release()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_count;
    }
    // Notified after unlocking, so the woken thread need not wait for the lock held here.
    m_released.notify_one();
}
