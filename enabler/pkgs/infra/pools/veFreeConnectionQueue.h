#pragma once

#include "veClock.h"
#include "veProcessConnection.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

// The free connections of one pool and the requests waiting for one.
// Connections are handed out most recently returned first: under a light
// load the same few processes serve, and the ones the load does not need
// stay idle long enough for idle reaping to end them (longest-idle first
// kept every process of a burst busy now and then, none ever idle; both
// orders serve as fast). Requests that find none wait in a first-in,
// first-out line, and a returned connection goes straight to the request
// that has waited longest, so a newcomer never overtakes a waiter. Closing the queue (at shutdown) answers every waiter
// and every later request with none at once. Thread-safe.
class veFreeConnectionQueue
{
public:
    // Waits forever when given as a time-out.
    static constexpr unsigned int WaitForever = 0xFFFFFFFFu;

    // `clock` (borrowed) times the waits and how long connections are kept.
    explicit veFreeConnectionQueue(const veClock& clock = veSystemClock::shared()) : m_clock(clock) {}
    veFreeConnectionQueue(const veFreeConnectionQueue&) = delete;
    veFreeConnectionQueue& operator=(const veFreeConnectionQueue&) = delete;

    // Hands the connection to the longest waiter, or keeps it. A closed
    // queue keeps it too (closed), for whoever empties the pool.
    void put(const veConnectionRef& connection);
    // A free connection, waiting at most timeoutMs behind earlier waiters;
    // null on time-out or when the queue is closed.
    veConnectionRef take(unsigned int timeoutMs);
    // A free connection if one is kept and nobody waits; never waits.
    veConnectionRef tryTake();
    // The connection kept longest (for idle reaping), if it was kept for at
    // least idleMs and nobody waits; never waits.
    veConnectionRef takeIdle(unsigned int idleMs);
    // Takes the connection out of the queue; false when it is not kept.
    bool remove(const veConnectionRef& connection);

    // Answers every waiter, and every later request, with none at once, and
    // closes the idle connections it keeps.
    void close();
    bool isClosed() const;
    int waiterCount() const;
    int size() const;
    // Wait, at most timeoutMs of real time, until at least `count` requests
    // wait in line, or until at least `count` connections are kept; whether
    // they did. For whoever must know that a state has been reached (tests).
    bool awaitWaiters(int count, unsigned int timeoutMs) const;
    bool awaitSize(int count, unsigned int timeoutMs) const;

private:
    struct Waiter
    {
        std::condition_variable woken;
        veConnectionRef connection;
        bool answered = false;
    };

    const veClock& m_clock;
    // Wakes the awaiting callers on every change of the line or of the kept
    // connections; used with m_lock.
    mutable std::condition_variable m_changed;
    // REQUIRES: m_lock held.
    void changed() const { m_changed.notify_all(); }
    mutable std::mutex m_lock;
    struct Kept
    {
        veConnectionRef connection;
        uint32_t since; // tick of its return
    };
    std::deque<Kept> m_free;
    std::list<Waiter*> m_waiters; // in arrival order
    bool m_closed = false;
};
