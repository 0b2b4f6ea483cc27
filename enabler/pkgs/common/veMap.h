#pragma once

// A map from keys to values. Stored pointers are not owned by the map.
template <typename K, typename V>
class veMap
{
public:
    virtual ~veMap() = default;

    virtual int size() = 0;
    virtual bool isEmpty() = 0;
    virtual void clear() = 0;
    // False if the key was absent.
    virtual bool remove(const K& key) = 0;
    // Adds or replaces; false when the map refused the entry.
    virtual bool insert(const K& key, const V& value) = 0;
    // False if the key is absent; `value` is then unchanged.
    virtual bool find(const K& key, V& value) = 0;
};
