/*
 * Reads the steady clock in whole microseconds and the local wall time, with one shared instance
 * built on first use.
 */
#include "veClock.h"

#include <chrono>

int64_t veSystemClock::monotonicUs() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QDateTime veSystemClock::wallNow() const
{
    return QDateTime::currentDateTime();
}

veSystemClock& veSystemClock::shared()
{
    static veSystemClock clock;
    return clock;
}
