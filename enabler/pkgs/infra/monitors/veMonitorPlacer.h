#pragma once

class veWatchDogRequestAdd;

// The watchdog as its requests see it: what spreads the watched processes
// over the monitors. Requests sit below the monitors, which keep them, and
// so cannot know the watchdog itself.
class veMonitorPlacer
{
public:
    // Offers the request to each monitor in turn, then to a new one; false
    // when none took it.
    virtual bool placeProcess(veWatchDogRequestAdd* request) = 0;

protected:
    ~veMonitorPlacer() = default;
};
