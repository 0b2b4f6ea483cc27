#pragma once

#include "veStatsStamp.h"

#include <optional>

// What the statistics know of one request in flight; times are monotonic
// milliseconds.
struct veRequestStats
{
    int requestId = 0;
    qint64 created = 0;
    std::optional<qint64> queued;
    std::optional<qint64> processing;
    std::optional<qint64> ended;
};
