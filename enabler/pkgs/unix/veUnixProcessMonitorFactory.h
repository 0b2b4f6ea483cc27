#pragma once

#include "veProcessMonitorFactory.h"

// Makes veUnixProcessMonitor objects.
class veUnixProcessMonitorFactory : public veProcessMonitorFactory
{
public:
    std::unique_ptr<veProcessMonitor> create(unsigned int waitTimeoutMs) override;
};
