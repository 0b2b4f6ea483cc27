#pragma once

#include "veClock.h"

#include <mutex>

// Test aid: a clock that moves only when told to. The wall clock follows
// the monotonic one from its origin unless it is set on its own (to imitate
// a change of the time of day). Thread-safe.
class veManualClock : public veClock
{
public:
    explicit veManualClock(int64_t monotonicMs = 0,
                           const QDateTime& wall = QDateTime(QDate(2027, 1, 3), QTime(10, 0)))
        : m_monotonicUs(monotonicMs * 1000), m_wall(wall)
    {
    }

    int64_t monotonicUs() const override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_monotonicUs;
    }
    QDateTime wallNow() const override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_wall;
    }

    // Moves both clocks forward.
    void advanceUs(int64_t us)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_monotonicUs += us;
        m_wall = m_wall.addMSecs((m_monotonicUs / 1000) - ((m_monotonicUs - us) / 1000));
    }
    void advanceMs(int64_t ms) { advanceUs(ms * 1000); }
    // Sets the monotonic clock alone, for a given tick (wraps included).
    void setMs(int64_t ms)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_monotonicUs = ms * 1000;
    }
    void setUs(int64_t us)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_monotonicUs = us;
    }
    // Sets the time of day alone; the monotonic clock does not notice.
    void setDateTime(const QDateTime& wall)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_wall = wall;
    }

private:
    mutable std::mutex m_lock;
    int64_t m_monotonicUs;
    QDateTime m_wall;
};
