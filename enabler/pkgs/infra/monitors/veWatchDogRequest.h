#pragma once

class veMonitorPlacer;
class veWatchDogListener;
class vePHPProcess;

// Work for the watchdog thread.
class veWatchDogRequest
{
public:
    virtual ~veWatchDogRequest() = default;
    // False when the request could not be carried out.
    virtual bool execute(veMonitorPlacer* watchdog) = 0;
};

// Watch a process until it ends, then tell the listener. Listener and
// process are borrowed. Once a monitor accepted the request it belongs to
// that monitor until the process ends; then to the listener.
class veWatchDogRequestAdd : public veWatchDogRequest
{
public:
    veWatchDogRequestAdd(veWatchDogListener* listener, vePHPProcess* process)
        : m_listener(listener), m_process(process)
    {
    }

    // Has the watchdog place it with a monitor.
    bool execute(veMonitorPlacer* watchdog) override;

    veWatchDogListener* listener() const { return m_listener; }
    vePHPProcess* process() const { return m_process; }

private:
    veWatchDogListener* m_listener;
    vePHPProcess* m_process;
};
