#pragma once

#include <mutex>

// A non-recursive mutex. A thread that locks it twice deadlocks.
class veCriticalSection
{
public:
    veCriticalSection() = default;
    veCriticalSection(const veCriticalSection&) = delete;
    veCriticalSection& operator=(const veCriticalSection&) = delete;

    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    std::mutex m_mutex;
};
