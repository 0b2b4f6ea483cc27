/*
 * Takes durations and printed times from two separate system sources.
 */
#include "veStatsSystemClock.h"

#include <ctime>

qint64 veStatsSystemClock::monotonicMs() const
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Rounds down to whole milliseconds: 2 s and 1999999 ns give 2001.
    return static_cast<qint64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

QDateTime veStatsSystemClock::currentDateTime() const
{
    return QDateTime::currentDateTime();
}
