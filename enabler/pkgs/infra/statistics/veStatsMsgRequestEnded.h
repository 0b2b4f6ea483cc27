/*
 * Holds a stamp and a request id, which apply() forwards to the collector's requestEnded(); the
 * outcome of the request is not part of the message.
 */
#pragma once

#include "veStatisticsCollector.h"
#include "veStatsMsgBase.h"

// A request finished executing.
class veStatsMsgRequestEnded : public veStatsMsgBase
{
public:
    veStatsMsgRequestEnded(const veStatsStamp& stamp, int requestId)
        : veStatsMsgBase(stamp)
        , m_requestId(requestId)
    {
    }

    void apply(veStatisticsCollector& collector) override { collector.requestEnded(m_stamp, m_requestId); }

    int requestId() const { return m_requestId; }

private:
    int m_requestId;
};
