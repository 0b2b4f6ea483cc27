#pragma once

#include "veLoadBalancer.h"
#include "veProcess.h"
#include "veProcessDescriptor.h"
#include "veProcessPool.h"

#include <memory>

class veProcessPoolDescriptor;
namespace veStatus {
struct PoolSlot;
}

// The PHP processes of one MIME type, known by pid, and the queue of free
// connections of those that are idle.
//
// The pool owns its processes, from addProcess until removeProcess or
// takeProcess hands one back to the caller, who destroys it. Other threads
// look at the processes only through the pool, under its own lock, so a
// process is never looked at while it is destroyed. The process map and
// the free queue are each locked by themselves; no lock spans both.
class vePHPProcessPool : public veProcessPool, public veProcessConnectionPool
{
public:
    // Enters the process and queues its connection as free.
    virtual void addProcess(std::unique_ptr<vePHPProcess> process) = 0;
    // Removes and returns some process; null when the pool is empty.
    virtual std::unique_ptr<vePHPProcess> takeProcess() = 0;
    virtual int processCount() = 0;
    // Processes that count toward the pool's maximum: those not yet handed
    // their last request, and those still starting.
    virtual int activeProcessCount() = 0;
    // Processes being started for the pool that are not in it yet.
    virtual int startingCount() = 0;
    virtual void startingChanged(int delta) = 0;
    // Whether a request to add a process to this pool waits for the
    // launcher; set by whoever posts one, cleared by the launcher.
    virtual bool markAddPending() = 0; // false when one was pending already
    virtual void clearAddPending() = 0;
    // Forgets the process and hands it back; null, changing nothing, when
    // it was not in the pool.
    virtual std::unique_ptr<vePHPProcess> removeProcess(vePHPProcess* process) = 0;
    // Takes the connection out of the free queue; false when it is not
    // there (a request holds it, or it was never queued).
    virtual bool removeFreeConnection(const veConnectionRef& /*connection*/) { return false; }
    virtual void setDescriptor(veProcessPoolDescriptor* descriptor) = 0;
    virtual veProcessPoolDescriptor* descriptor() const = 0;
    // The descriptor's environment list, null when it has none. Valid as
    // long as the pool.
    virtual const veEnvironmentList* environment() const = 0;

    // The free connection that has been idle longest, if for at least
    // idleMs and no request waits; null otherwise.
    virtual veConnectionRef takeIdleConnection(unsigned int /*idleMs*/) { return nullptr; }

    // The pool's counters in the status table of this server process (null
    // when there is none), and its index there.
    veStatus::PoolSlot* statusSlot() const { return m_statusSlot; }
    int statusIndex() const { return m_statusIndex; }
    void setStatusSlot(veStatus::PoolSlot* slot, int index)
    {
        m_statusSlot = slot;
        m_statusIndex = index;
    }

private:
    veStatus::PoolSlot* m_statusSlot = nullptr;
    int m_statusIndex = -1;
};
