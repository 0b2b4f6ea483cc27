#pragma once

#include "veStatsStamp.h"

class veStatisticsCollector;

// Identifies one PHP process in the statistics for the life of the child:
// a serial number handed out by veStatsMsgCreator, never reused. 0 stands
// for a connection whose process was never announced.
using veStatsProcessSerial = quint64;

// How a PHP process ended. Only a process that exited by itself with status
// 0 reached its request limit; one that the enabler asked to end (at
// shutdown, or because its connection went bad) did not.
enum class veStatsProcessEnd { AskedToEnd, ExitedByItself };

// One statistics event, created by veStatsMsgCreator, posted to
// veStatisticsService and applied to the collector on the service thread.
class veStatsMsgBase
{
public:
    explicit veStatsMsgBase(const veStatsStamp& stamp) : m_stamp(stamp) {}
    virtual ~veStatsMsgBase() = default;
    veStatsMsgBase(const veStatsMsgBase&) = delete;
    veStatsMsgBase& operator=(const veStatsMsgBase&) = delete;

    virtual void apply(veStatisticsCollector& collector) = 0;

    const veStatsStamp& stamp() const { return m_stamp; }

protected:
    veStatsStamp m_stamp;
};
