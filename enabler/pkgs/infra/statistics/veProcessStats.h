#pragma once

#include "veStatsStamp.h"
#include "veStatsMsgBase.h"

#include <QDateTime>

#include <optional>

// What the statistics know of one PHP process. Durations come from the
// monotonic times; the date-times are only printed.
struct veProcessStats
{
    unsigned int requestsServed = 0;
    double averageRequestTimeMs = 0.0;
    int pid = 0;
    QDateTime startDateTime;
    qint64 startMs = 0;
    QDateTime endDateTime;          // null until the process ended
    std::optional<qint64> endMs;    // unset until the process ended
    int endStatus = 0;
    veStatsProcessEnd endHow = veStatsProcessEnd::AskedToEnd;
    std::optional<qint64> currentRequestStartMs;
};
