/*
 * Keeps a reference to a clock and passes it to every monitor it creates, so the clock must
 * outlive them.
 */
#pragma once

#include "veClock.h"
#include "veProcessMonitorFactory.h"

// Makes veUnixProcessMonitor objects.
class veUnixProcessMonitorFactory : public veProcessMonitorFactory
{
public:
    // `clock` is borrowed.
    explicit veUnixProcessMonitorFactory(const veClock& clock) : m_clock(clock) {}

    std::unique_ptr<veProcessMonitor> create(unsigned int waitTimeoutMs) override;

private:
    const veClock& m_clock;
};
