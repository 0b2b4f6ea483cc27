#pragma once

#include "veStatisticsCollector.h"
#include "veStatsMsgBase.h"

// The enabler of this child ends; applying it writes the report.
class veStatsMsgEnablerEnded : public veStatsMsgBase
{
public:
    explicit veStatsMsgEnablerEnded(const veStatsStamp& stamp)
        : veStatsMsgBase(stamp)
    {
    }

    void apply(veStatisticsCollector& collector) override { collector.enablerEnded(m_stamp); }
};
