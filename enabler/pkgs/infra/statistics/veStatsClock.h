#pragma once

#include <QDateTime>
#include <QtGlobal>

// The moment a statistics message was created. Durations are always taken
// from `monotonicMs`; `dateTime` is the wall-clock time, kept only where a
// report prints it (enabler and process life events) and null otherwise.
struct veStatsStamp
{
    qint64 monotonicMs = 0;
    QDateTime dateTime;
};

// Where statistics take their time from. Tests inject their own clock so
// that a report is reproducible. Implementations are thread-safe.
class veStatsClock
{
public:
    virtual ~veStatsClock() = default;

    // Milliseconds of a clock that never goes back (not a time of day).
    virtual qint64 monotonicMs() const = 0;
    // The local date and time, for printing only.
    virtual QDateTime currentDateTime() const = 0;
};
