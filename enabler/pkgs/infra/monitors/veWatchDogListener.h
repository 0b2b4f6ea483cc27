#pragma once

class veWatchDogRequestAdd;

// Told when a watched process has ended. Called on a monitor thread, with
// that monitor's lock held; the listener owns the request from then on.
class veWatchDogListener
{
public:
    virtual ~veWatchDogListener() = default;
    virtual void onProcessExit(veWatchDogRequestAdd* request) = 0;
};
