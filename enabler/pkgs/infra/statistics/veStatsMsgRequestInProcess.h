/*
 * Holds a stamp and a request id, which apply() forwards to requestInProcess();
 * veRequestSynch::execute() posts its counterpart before it starts serving.
 */
#pragma once

#include "veStatisticsCollector.h"
#include "veStatsMsgBase.h"

// A request started executing.
class veStatsMsgRequestInProcess : public veStatsMsgBase
{
public:
    veStatsMsgRequestInProcess(const veStatsStamp& stamp, int requestId)
        : veStatsMsgBase(stamp)
        , m_requestId(requestId)
    {
    }

    void apply(veStatisticsCollector& collector) override
    {
        collector.requestInProcess(m_stamp, m_requestId);
    }

    int requestId() const { return m_requestId; }

private:
    int m_requestId;
};
