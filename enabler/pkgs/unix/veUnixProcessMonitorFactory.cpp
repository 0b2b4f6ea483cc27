/*
 * Builds a monitor and hands it out only if its eventfd was obtained; otherwise returns null.
 */
#include "veUnixProcessMonitorFactory.h"

#include "veUnixProcessMonitor.h"

std::unique_ptr<veProcessMonitor> veUnixProcessMonitorFactory::create(unsigned int waitTimeoutMs)
{
    auto monitor = std::make_unique<veUnixProcessMonitor>(waitTimeoutMs, m_clock);
    if (!monitor->isValid())
        return nullptr;
    return monitor;
}
