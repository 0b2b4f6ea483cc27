/*
 * Carries nothing but the stamp given at construction, which apply() hands to the collector's
 * enablerStarted().
 */
#pragma once

#include "veStatisticsCollector.h"
#include "veStatsMsgBase.h"

// The enabler of this child started.
class veStatsMsgEnablerStarted : public veStatsMsgBase
{
public:
    explicit veStatsMsgEnablerStarted(const veStatsStamp& stamp)
        : veStatsMsgBase(stamp)
    {
    }

    void apply(veStatisticsCollector& collector) override { collector.enablerStarted(m_stamp); }
};
