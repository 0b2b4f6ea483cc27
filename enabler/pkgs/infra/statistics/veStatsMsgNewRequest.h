/*
 * Holds a stamp and a request id from construction until apply() passes both, unchanged, to the
 * collector's newRequest().
 */
#pragma once

#include "veStatisticsCollector.h"
#include "veStatsMsgBase.h"

// A request was created.
class veStatsMsgNewRequest : public veStatsMsgBase
{
public:
    veStatsMsgNewRequest(const veStatsStamp& stamp, int requestId)
        : veStatsMsgBase(stamp)
        , m_requestId(requestId)
    {
    }

    void apply(veStatisticsCollector& collector) override { collector.newRequest(m_stamp, m_requestId); }

    int requestId() const { return m_requestId; }

private:
    int m_requestId;
};
