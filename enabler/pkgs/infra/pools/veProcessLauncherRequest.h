#pragma once

#include "veLoadBalancer.h"

class vePHPProcess;
class vePHPProcessPool;
class veProcessLauncher;

// Work for the launcher thread; the launcher owns and destroys it.
class veProcessLauncherRequest
{
public:
    virtual ~veProcessLauncherRequest() = default;
    virtual bool execute(veProcessLauncher* launcher) = 0;
};

// Start one more process for the pool, unless it is at its maximum.
class veProcessLauncherAddProcess : public veProcessLauncherRequest
{
public:
    // `onlyIfShort`: asked for because the pool looked short of processes
    // (replaceIfNeeded); the launcher looks again before it starts one.
    explicit veProcessLauncherAddProcess(vePHPProcessPool* pool, bool onlyIfShort = false)
        : m_pool(pool), m_onlyIfShort(onlyIfShort)
    {
    }
    bool execute(veProcessLauncher* launcher) override;
    vePHPProcessPool* pool() const { return m_pool; }

private:
    vePHPProcessPool* m_pool;
    bool m_onlyIfShort;
};

// Forget a process that has ended.
class veProcessLauncherProcessDeath : public veProcessLauncherRequest
{
public:
    explicit veProcessLauncherProcessDeath(vePHPProcess* process) : m_process(process) {}
    bool execute(veProcessLauncher* launcher) override;

private:
    vePHPProcess* m_process;
};

// Discard a connection that a request or the balancer found bad, or whose
// process is about to end by itself (`retiring`: it served its maximum
// number of requests).
class veProcessLauncherBadConnection : public veProcessLauncherRequest
{
public:
    veProcessLauncherBadConnection(const veConnectionRef& connection, vePHPProcessPool* pool, bool retiring = false)
        : m_connection(connection), m_pool(pool), m_retiring(retiring)
    {
    }
    bool execute(veProcessLauncher* launcher) override;

private:
    veConnectionRef m_connection;
    vePHPProcessPool* m_pool;
    bool m_retiring;
};
