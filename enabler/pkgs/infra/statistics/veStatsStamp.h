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
