#pragma once

#include "veMap.h"

#include <cstddef>
#include <unordered_map>

// A hash map of bounded size, without a lock: its one owner thread uses it.
// `insert` refuses, changing nothing, once the map holds `capacity` entries,
// also when the key is already present.
template <typename K, typename V>
class veFixedMap : public veMap<K, V>
{
public:
    explicit veFixedMap(int capacity) : m_capacity(capacity) {}

    int capacity() const { return m_capacity; }

    int size() override { return static_cast<int>(m_entries.size()); }
    bool isEmpty() override { return m_entries.empty(); }
    void clear() override { m_entries.clear(); }
    bool remove(const K& key) override { return m_entries.erase(key) > 0; }

    bool insert(const K& key, const V& value) override
    {
        if (static_cast<int>(m_entries.size()) >= m_capacity)
            return false;
        m_entries.insert_or_assign(key, value);
        return true;
    }

    bool find(const K& key, V& value) override
    {
        auto found = m_entries.find(key);
        if (found == m_entries.end())
            return false;
        value = found->second;
        return true;
    }

    const std::unordered_map<K, V>& entries() const { return m_entries; }

private:
    int m_capacity;
    std::unordered_map<K, V> m_entries;
};
