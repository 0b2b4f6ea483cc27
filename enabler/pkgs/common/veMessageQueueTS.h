/*
 * Guards a deque with one lock so that several threads can push and pop at either end. Pairing
 * pushBack with popFront gives first-in, first-out order, and pushFront puts an item ahead of
 * those waiting. The emptiness test and the removal share one lock hold, so two consumers never
 * receive the same queued element; a separate isEmpty call gives no such promise.
 */
#pragma once

#include "veCriticalSection.h"
#include "veMessageQueue.h"

#include <algorithm>
#include <deque>
#include <mutex>

// veMessageQueue made thread-safe: each operation holds the queue's own
// lock, which is a leaf lock (nothing is called out while it is held).
template <typename T>
class veMessageQueueTS : public veMessageQueue<T>
{
public:
    bool popBack(T& item) override
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        if (m_items.empty())
            return false;
        // Copied before pop_back destroys the element; back on an empty deque is undefined, hence
        // the test above.
        item = m_items.back();
        m_items.pop_back();
        return true;
    }

    bool popFront(T& item) override
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        if (m_items.empty())
            return false;
        item = m_items.front();
        m_items.pop_front();
        return true;
    }

    void pushBack(const T& item) override
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        m_items.push_back(item);
    }

    void pushFront(const T& item) override
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        m_items.push_front(item);
    }

    int size() override
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        return static_cast<int>(m_items.size());
    }

    bool isEmpty() override
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        return m_items.empty();
    }

    void clear() override
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        m_items.clear();
    }

    bool remove(const T& item) override
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        auto found = std::find(m_items.begin(), m_items.end(), item);
        if (found == m_items.end())
            return false;
        // With A, B, A queued, remove(A) leaves B, A.
        m_items.erase(found);
        return true;
    }

private:
    veCriticalSection m_lock;
    std::deque<T> m_items;
};
