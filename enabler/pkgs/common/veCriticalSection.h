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

// Holds a critical section for the lifetime of the locker. A locker built
// without a section logs an error instead of locking.
class veCriticalSectionLocker
{
public:
    explicit veCriticalSectionLocker(veCriticalSection* section);
    ~veCriticalSectionLocker();
    veCriticalSectionLocker(const veCriticalSectionLocker&) = delete;
    veCriticalSectionLocker& operator=(const veCriticalSectionLocker&) = delete;

private:
    veCriticalSection* m_section;
};
