#pragma once

#include "veFreeConnectionQueue.h"
#include "vePHPProcessPool.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

class vePHPProcessPoolImpl : public vePHPProcessPool
{
public:
    // `clock` (borrowed) times how long connections are kept free.
    explicit vePHPProcessPoolImpl(const veClock& clock = veSystemClock::shared()) : m_freeConnections(clock) {}

    QByteArray mimeType() const override;

    void addProcess(std::unique_ptr<vePHPProcess> process) override;
    std::unique_ptr<vePHPProcess> takeProcess() override;
    int processCount() override;
    int activeProcessCount() override;
    int startingCount() override { return m_starting.load(); }
    void startingChanged(int delta) override { m_starting += delta; }
    bool markAddPending() override { return !m_addPending.exchange(true); }
    void clearAddPending() override { m_addPending = false; }
    std::unique_ptr<vePHPProcess> removeProcess(vePHPProcess* process) override;
    bool removeFreeConnection(const veConnectionRef& connection) override { return m_freeConnections.remove(connection); }
    void setDescriptor(veProcessPoolDescriptor* descriptor) override;
    veProcessPoolDescriptor* descriptor() const override { return m_descriptor; }
    const veEnvironmentList* environment() const override;

    void putFreeConnection(const veConnectionRef& connection) override;
    veConnectionRef getFreeConnection(unsigned int timeoutMs) override;
    veConnectionRef tryFreeConnection() override { return m_freeConnections.tryTake(); }
    veConnectionRef takeIdleConnection(unsigned int idleMs) override { return m_freeConnections.takeIdle(idleMs); }
    int waiterCount() override { return m_freeConnections.waiterCount(); }
    void closeFreeConnections() override { m_freeConnections.close(); }
    bool isClosed() override { return m_freeConnections.isClosed(); }
    int freeConnectionCount() { return m_freeConnections.size(); }
    // Wait at most timeoutMs of real time, for tests: until at least `count`
    // connections are free or `count` requests wait for one; or until `done`
    // holds, looked at again whenever a process enters or leaves the pool.
    bool awaitFreeConnections(int count, unsigned int timeoutMs)
    {
        return m_freeConnections.awaitSize(count, timeoutMs);
    }
    bool awaitWaiters(int count, unsigned int timeoutMs) { return m_freeConnections.awaitWaiters(count, timeoutMs); }
    bool awaitProcesses(const std::function<bool()>& done, unsigned int timeoutMs);
    // The pids of the processes in the pool, in no particular order.
    QList<int> pids();

private:
    std::mutex m_processesLock; // a leaf lock: nothing is called under it
    std::unordered_map<int, std::unique_ptr<vePHPProcess>> m_processes; // by pid
    // Taken after m_processesLock is let go, never together with it.
    std::mutex m_changeLock;
    std::condition_variable m_processesChanged;
    void processesChanged();
    veFreeConnectionQueue m_freeConnections;
    std::atomic<bool> m_addPending{false};
    std::atomic<int> m_starting{0};
    veProcessPoolDescriptor* m_descriptor = nullptr; // borrowed
    std::optional<veEnvironmentList> m_environment;
};
