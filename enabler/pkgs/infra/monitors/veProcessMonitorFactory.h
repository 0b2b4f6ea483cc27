#pragma once

#include <memory>

class veProcessMonitor;

// Makes the monitors the watchdog spreads processes over. Called by the
// watchdog's thread only.
class veProcessMonitorFactory
{
public:
    virtual ~veProcessMonitorFactory() = default;

    // A monitor not yet started that wakes at least every waitTimeoutMs;
    // null when the system refuses what it needs.
    virtual std::unique_ptr<veProcessMonitor> create(unsigned int waitTimeoutMs) = 0;
};
