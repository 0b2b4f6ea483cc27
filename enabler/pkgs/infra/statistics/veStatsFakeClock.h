#pragma once

// Test aid: a statistics clock that moves only when told to. The wall
// clock follows the monotonic one from a fixed origin unless it is set on
// its own (to imitate a change of the time of day).

#include "veStatsClock.h"

#include <mutex>

class veStatsFakeClock : public veStatsClock
{
public:
    veStatsFakeClock(qint64 monotonicMs, const QDateTime& dateTime)
        : m_monotonicMs(monotonicMs)
        , m_dateTime(dateTime)
    {
    }

    qint64 monotonicMs() const override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_monotonicMs;
    }

    QDateTime currentDateTime() const override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_dateTime;
    }

    // Moves both clocks forward.
    void advance(qint64 ms)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_monotonicMs += ms;
        m_dateTime = m_dateTime.addMSecs(ms);
    }

    // Sets the time of day alone; the monotonic clock does not notice.
    void setDateTime(const QDateTime& dateTime)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_dateTime = dateTime;
    }

private:
    mutable std::mutex m_mutex;
    qint64 m_monotonicMs;
    QDateTime m_dateTime;
};
