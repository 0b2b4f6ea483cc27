/*
 * Holds a stamp and a request id, and apply() forwards both to requestInQueue(), leaving the
 * bookkeeping for the id to the collector.
 */
#pragma once

#include "veStatisticsCollector.h"
#include "veStatsMsgBase.h"

// A request was queued for a worker thread.
class veStatsMsgRequestInQueue : public veStatsMsgBase
{
public:
    veStatsMsgRequestInQueue(const veStatsStamp& stamp, int requestId)
        : veStatsMsgBase(stamp)
        , m_requestId(requestId)
    {
    }

    void apply(veStatisticsCollector& collector) override { collector.requestInQueue(m_stamp, m_requestId); }

    int requestId() const { return m_requestId; }

private:
    int m_requestId;
};
