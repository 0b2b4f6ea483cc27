/*
 * Introduces a process serial together with its pid: apply() hands both to processStarted(), while
 * the request and end messages for a process carry the serial without the pid.
 */
#pragma once

#include "veStatisticsCollector.h"
#include "veStatsMsgBase.h"

// A PHP process was started and is ready.
class veStatsMsgProcessStarted : public veStatsMsgBase
{
public:
    veStatsMsgProcessStarted(const veStatsStamp& stamp, veStatsProcessSerial serial, int pid)
        : veStatsMsgBase(stamp)
        , m_serial(serial)
        , m_pid(pid)
    {
    }

    void apply(veStatisticsCollector& collector) override
    {
        collector.processStarted(m_stamp, m_serial, m_pid);
    }

    veStatsProcessSerial serial() const { return m_serial; }
    int pid() const { return m_pid; }

private:
    veStatsProcessSerial m_serial;
    int m_pid;
};
