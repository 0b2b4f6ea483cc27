#pragma once

#include "veStatsClock.h"

// The clock of a running enabler: CLOCK_MONOTONIC for durations, the local
// time of day for printed times.
class veStatsSystemClock : public veStatsClock
{
public:
    qint64 monotonicMs() const override;
    QDateTime currentDateTime() const override;
};
