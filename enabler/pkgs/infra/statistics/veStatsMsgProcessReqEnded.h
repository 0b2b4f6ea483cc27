/*
 * Ties a stamp to a process serial, and apply() reports the pair through processRequestEnded(); no
 * request id is carried, so the process alone identifies the event.
 */
#pragma once

#include "veStatisticsCollector.h"
#include "veStatsMsgBase.h"

// A request is done with a PHP process.
class veStatsMsgProcessReqEnded : public veStatsMsgBase
{
public:
    veStatsMsgProcessReqEnded(const veStatsStamp& stamp, veStatsProcessSerial serial)
        : veStatsMsgBase(stamp)
        , m_serial(serial)
    {
    }

    void apply(veStatisticsCollector& collector) override
    {
        collector.processRequestEnded(m_stamp, m_serial);
    }

    veStatsProcessSerial serial() const { return m_serial; }

private:
    veStatsProcessSerial m_serial;
};
