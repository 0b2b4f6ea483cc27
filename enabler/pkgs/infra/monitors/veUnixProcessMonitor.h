#pragma once

#include "veProcessMonitor.h"

// Waits with poll() on the pidfds of its processes and on an eventfd that
// wakes it when a process is added or a stop is requested. An idle monitor
// waits on the eventfd alone.
class veUnixProcessMonitor : public veProcessMonitor
{
public:
    // Check isValid() after construction: the eventfd may be refused.
    explicit veUnixProcessMonitor(unsigned int waitTimeoutMs);
    ~veUnixProcessMonitor() override;

    bool isValid() const { return m_wakeFd >= 0; }
    void stop() override;

protected:
    void run() override;
    void wake() override;

private:
    void handleExit(int handle);
    void forget(int handle);

    int m_wakeFd = -1;
};
