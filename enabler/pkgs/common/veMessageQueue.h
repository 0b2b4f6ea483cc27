#pragma once

// A double-ended queue of items. Queued pointers are not owned by the queue.
template <typename T>
class veMessageQueue
{
public:
    virtual ~veMessageQueue() = default;

    // Pops leave `item` unchanged and return false when the queue is empty.
    virtual bool popBack(T& item) = 0;
    virtual bool popFront(T& item) = 0;
    virtual void pushBack(const T& item) = 0;
    virtual void pushFront(const T& item) = 0;
    virtual int size() = 0;
    virtual bool isEmpty() = 0;
    virtual void clear() = 0;
    // Removes the first element equal to item; false if there was none.
    virtual bool remove(const T& item) = 0;
};
