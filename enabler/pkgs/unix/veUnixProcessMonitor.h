#pragma once

#include "veProcessChannelWatcher.h"
#include "veProcessMonitor.h"

// Waits with poll() on the pidfds of its processes, on their channels, and
// on an eventfd that wakes it when a process is added or a stop is
// requested. An idle monitor waits on the eventfd alone. At every wake (at
// least each wait time-out) it checks its processes' requests for the slow
// log (veProcessChannelWatcher).
class veUnixProcessMonitor : public veProcessMonitor
{
public:
    // Check isValid() after construction: the eventfd may be refused.
    // `clock` (borrowed) times the slow requests.
    veUnixProcessMonitor(unsigned int waitTimeoutMs, const veClock& clock);
    ~veUnixProcessMonitor() override;

    bool isValid() const { return m_wakeFd >= 0; }
    void stop() override;

protected:
    void run() override;
    void wake() override;

private:
    void handleExit(int handle);
    void forget(int handle);
    // Takes in what the channel of the process with pidfd `handle` sent;
    // false when the channel has closed.
    bool serviceChannel(int handle);
    void checkRequests();

    veProcessChannelWatcher m_channels;

    int m_wakeFd = -1;
};
