#pragma once

#include "veMapTS.h"
#include "veFreeConnectionQueue.h"
#include "vePHPProcessPool.h"

#include <atomic>
#include <optional>

class vePHPProcessPoolImpl : public vePHPProcessPool
{
public:
    vePHPProcessPoolImpl() = default;

    QByteArray mimeType() const override;

    void addProcess(vePHPProcess* process) override;
    vePHPProcess* takeProcess() override;
    int processCount() override { return m_processes.size(); }
    int activeProcessCount() override;
    int startingCount() override { return m_starting.load(); }
    void startingChanged(int delta) override { m_starting += delta; }
    bool markAddPending() override { return !m_addPending.exchange(true); }
    void clearAddPending() override { m_addPending = false; }
    bool removeProcess(vePHPProcess* process) override;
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
    // The pids of the processes in the pool, in no particular order.
    QList<int> pids();

private:
    veMapTS<int, vePHPProcess*> m_processes;
    veFreeConnectionQueue m_freeConnections;
    std::atomic<bool> m_addPending{false};
    std::atomic<int> m_starting{0};
    veProcessPoolDescriptor* m_descriptor = nullptr; // borrowed
    std::optional<veEnvironmentList> m_environment;
};
