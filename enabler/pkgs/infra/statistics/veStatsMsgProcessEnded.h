/*
 * Keeps the serial, exit status and manner of ending of one process, and apply() hands them with
 * the stamp to the collector's processEnded().
 */
#pragma once

#include "veStatisticsCollector.h"
#include "veStatsMsgBase.h"

// A PHP process ended, or was asked to end at shutdown.
class veStatsMsgProcessEnded : public veStatsMsgBase
{
public:
    veStatsMsgProcessEnded(
        const veStatsStamp& stamp, veStatsProcessSerial serial, int status, veStatsProcessEnd how)
        : veStatsMsgBase(stamp)
        , m_serial(serial)
        , m_status(status)
        , m_how(how)
    {
    }

    void apply(veStatisticsCollector& collector) override
    {
        collector.processEnded(m_stamp, m_serial, m_status, m_how);
    }

    veStatsProcessSerial serial() const { return m_serial; }
    int status() const { return m_status; }
    veStatsProcessEnd how() const { return m_how; }

private:
    veStatsProcessSerial m_serial;
    // The pool maintainer's stop() supplies 0 together with AskedToEnd, as it has only requested
    // the end.
    int m_status;
    veStatsProcessEnd m_how;
};
