#pragma once

#include "veMessageQueueTS.h"
#include "veSemaphore.h"

// A locked queue whose pops wait for an item. Every push releases a counting
// semaphore once and every pop acquires it before taking the queue lock, so
// a waiting consumer never blocks producers.
//
// size, isEmpty, clear and remove leave the semaphore alone: after clear or
// remove its count can exceed the size, and a later pop may then return
// false although it acquired the semaphore. Callers treat such a pop like a
// time-out.
template <typename T>
class veMessageQueueTSBlock : public veMessageQueueTS<T>
{
public:
    using veMessageQueueTS<T>::popFront;

    void pushBack(const T& item) override
    {
        veMessageQueueTS<T>::pushBack(item);
        m_available.release();
    }

    void pushFront(const T& item) override
    {
        veMessageQueueTS<T>::pushFront(item);
        m_available.release();
    }

    // Waits without limit.
    bool popBack(T& item) override
    {
        m_available.acquire();
        return veMessageQueueTS<T>::popBack(item);
    }

    // Waits without limit.
    bool popFront(T& item) override
    {
        m_available.acquire();
        return veMessageQueueTS<T>::popFront(item);
    }

    // Waits at most timeoutMs; false on time-out. 1 ms tries without
    // waiting noticeably.
    bool popFront(T& item, unsigned int timeoutMs)
    {
        if (!m_available.tryAcquire(timeoutMs))
            return false;
        return veMessageQueueTS<T>::popFront(item);
    }

private:
    veSemaphore m_available;
};
