/*
 * Ties a stamp to a process serial, and apply() reports the pair through processRequestStarted();
 * the message names the process but not the request.
 */
#pragma once

#include "veStatisticsCollector.h"
#include "veStatsMsgBase.h"

// A request connected to a PHP process.
class veStatsMsgProcessReqStarted : public veStatsMsgBase
{
public:
    veStatsMsgProcessReqStarted(const veStatsStamp& stamp, veStatsProcessSerial serial)
        : veStatsMsgBase(stamp)
        , m_serial(serial)
    {
    }

    void apply(veStatisticsCollector& collector) override
    {
        collector.processRequestStarted(m_stamp, m_serial);
    }

    veStatsProcessSerial serial() const { return m_serial; }

private:
    veStatsProcessSerial m_serial;
};
