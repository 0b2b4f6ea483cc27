/*
 * Keeps free connections and the callers waiting for one, all guarded by m_lock. A connection
 * given to put goes to the first waiter or else is kept, and take joins the line only when no kept
 * one can serve it, so kept connections and waiters do not exist together. Each waiter lives on
 * the stack of its take call, which sleeps until put or close marks it answered.
 */
#include "veFreeConnectionQueue.h"

#include <chrono>

void veFreeConnectionQueue::put(const veConnectionRef& connection)
{
    const uint32_t now = m_clock.tickMs();
    std::lock_guard<std::mutex> guard(m_lock);
    // Does not return here: close emptied the line and take lets nobody join afterwards, so the
    // connection goes on to m_free.
    if (m_closed)
        connection->disconnect();
    if (!m_waiters.empty()) {
        Waiter* waiter = m_waiters.front();
        m_waiters.pop_front();
        waiter->connection = connection;
        waiter->answered = true;
        // Notified with the lock still held: the waiter is on the other thread's stack and is gone
        // once that thread can lock and return.
        waiter->woken.notify_one();
        changed();
        return;
    }
    m_free.push_back({connection, now});
    changed();
}

veConnectionRef veFreeConnectionQueue::tryTake()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed || m_free.empty() || !m_waiters.empty())
        return nullptr;
    veConnectionRef connection = std::move(m_free.back().connection);
    m_free.pop_back();
    changed();
    return connection;
}

veConnectionRef veFreeConnectionQueue::takeIdle(unsigned int idleMs)
{
    const uint32_t now = m_clock.tickMs();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed || m_free.empty() || !m_waiters.empty())
        return nullptr;
    if (now - m_free.front().since < idleMs)
        return nullptr;
    veConnectionRef connection = std::move(m_free.front().connection);
    m_free.pop_front();
    changed();
    return connection;
}

bool veFreeConnectionQueue::remove(const veConnectionRef& connection)
{
    veConnectionRef removed; // let go of outside the lock
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_free.begin(); it != m_free.end(); ++it) {
        if (it->connection == connection) {
            removed = std::move(it->connection);
            m_free.erase(it);
            changed();
            return true;
        }
    }
    return false;
}

veConnectionRef veFreeConnectionQueue::take(unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_closed)
        return nullptr;
    if (!m_free.empty() && m_waiters.empty()) {
        veConnectionRef connection = std::move(m_free.back().connection);
        m_free.pop_back();
        changed();
        return connection;
    }
    // A zero time-out does not join the line, which makes the call equal to tryTake.
    if (timeoutMs == 0)
        return nullptr;

    Waiter waiter;
    const auto position = m_waiters.insert(m_waiters.end(), &waiter);
    changed();
    // Needs its own branch: counted as milliseconds, 0xFFFFFFFF would run out after about 49.7
    // days.
    if (timeoutMs == WaitForever) {
        waiter.woken.wait(guard, [&] { return waiter.answered; });
    } else {
        // The deadline is on m_clock but wait_for runs on real time, so each round works out the
        // rest anew: from 5000 with a time-out of 200 the deadline is 5200, and a wait ending at
        // 5150 is followed by one of 50.
        const int64_t deadline = m_clock.monotonicMs() + timeoutMs;
        for (;;) {
            const int64_t left = deadline - m_clock.monotonicMs();
            if (left <= 0) {
                // The position is still valid: put and close drop a waiter only when they answer
                // it, and the lock has been held since answered was last false.
                m_waiters.erase(position);
                changed();
                break;
            }
            if (waiter.woken.wait_for(guard, std::chrono::milliseconds(left), [&] { return waiter.answered; }))
                break;
        }
    }
    return std::move(waiter.connection);
}

void veFreeConnectionQueue::close()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_closed = true;
    // A process keeps reading a connection left open for its next request,
    // and so would not end when asked to: idle connections are closed.
    for (const Kept& kept : m_free)
        kept.connection->disconnect();
    // Answered without a connection, so the take call of each waiter returns null.
    for (Waiter* waiter : m_waiters) {
        waiter->answered = true;
        waiter->woken.notify_one();
    }
    m_waiters.clear();
    changed();
}

bool veFreeConnectionQueue::isClosed() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_closed;
}

int veFreeConnectionQueue::waiterCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_waiters.size());
}

int veFreeConnectionQueue::size() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_free.size());
}

bool veFreeConnectionQueue::awaitWaiters(int count, unsigned int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&] { return static_cast<int>(m_waiters.size()) >= count; });
}

// Connections kept by a closed queue count too, although they are disconnected.
bool veFreeConnectionQueue::awaitSize(int count, unsigned int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&] { return static_cast<int>(m_free.size()) >= count; });
}
