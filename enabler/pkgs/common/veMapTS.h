/*
 * Keeps key-value pairs in an unordered_map and makes each operation one critical section on a
 * single lock. Results leave as copies, so no reference or iterator into the table outlives the
 * lock. Two calls in a row are not atomic: an answer from size or isEmpty may be stale by the next
 * call, while takeAny tests, copies and erases in one step.
 */
#pragma once

#include "veCriticalSection.h"
#include "veMap.h"

#include <mutex>
#include <unordered_map>
#include <vector>

// A thread-safe hash map; each operation holds the map's own leaf lock.
// `insert` always succeeds.
template <typename K, typename V>
class veMapTS : public veMap<K, V>
{
public:
    int size() override
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        return static_cast<int>(m_entries.size());
    }

    bool isEmpty() override
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        return m_entries.empty();
    }

    void clear() override
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        m_entries.clear();
    }

    bool remove(const K& key) override
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        // Keys are unique, so erase returns 0 or 1.
        return m_entries.erase(key) > 0;
    }

    bool insert(const K& key, const V& value) override
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        m_entries.insert_or_assign(key, value);
        return true;
    }

    bool find(const K& key, V& value) override
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        auto found = m_entries.find(key);
        if (found == m_entries.end())
            return false;
        value = found->second;
        return true;
    }

    // Removes some entry and returns it; false when the map is empty.
    bool takeAny(K& key, V& value)
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        if (m_entries.empty())
            return false;
        // The order of an unordered_map is unspecified, so callers can't rely on which entry comes
        // out. Both parts are copied before the erase, which invalidates this iterator.
        auto first = m_entries.begin();
        key = first->first;
        value = first->second;
        m_entries.erase(first);
        return true;
    }

    // A snapshot of the values, taken under the lock.
    std::vector<V> values()
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        std::vector<V> result;
        result.reserve(m_entries.size());
        for (const auto& entry : m_entries)
            result.push_back(entry.second);
        return result;
    }

private:
    veCriticalSection m_lock;
    std::unordered_map<K, V> m_entries;
};
