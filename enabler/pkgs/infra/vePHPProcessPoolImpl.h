/*
 * Holds the processes of one pool in a map and, separately, a blocking queue of connections ready
 * for a request. The two containers are counted independently, so processCount() and
 * freeConnectionCount() need not agree.
 */
#pragma once

#include "veMapTS.h"
#include "veMessageQueueTSBlock.h"
#include "vePHPProcessPool.h"

#include <optional>

class vePHPProcessPoolImpl : public vePHPProcessPool
{
public:
    // What php-cgi serves without PHP_FCGI_MAX_REQUESTS.
    static constexpr int DefaultMaxRequestsPerProcess = 500;

    vePHPProcessPoolImpl() = default;

    QByteArray mimeType() const override;

    void addProcess(vePHPProcess* process) override;
    // The maintainer's stop() calls this until it returns null, and deletes what it gets once the
    // threads have ended.
    vePHPProcess* takeProcess() override;
    int processCount() override { return m_processes.size(); }
    bool removeProcess(vePHPProcess* process) override;
    void setDescriptor(veProcessPoolDescriptor* descriptor) override;
    veProcessPoolDescriptor* descriptor() const override { return m_descriptor; }
    const veEnvironmentList* environment() const override;
    // Zero or less turns off the retirement check in the maintainer's returnConnection().
    int maxRequestsPerProcess() const override { return m_maxRequestsPerProcess; }

    void putFreeConnection(const veConnectionRef& connection) override;
    veConnectionRef getFreeConnection(unsigned int timeoutMs) override;
    int freeConnectionCount() { return m_freeConnections.size(); }
    // The pids of the processes in the pool, in no particular order.
    QList<int> pids();

private:
    veMapTS<int, vePHPProcess*> m_processes;
    veMessageQueueTSBlock<veConnectionRef> m_freeConnections;
    veProcessPoolDescriptor* m_descriptor = nullptr; // borrowed
    // Can be unset, which is a different state from holding an empty list.
    std::optional<veEnvironmentList> m_environment;
    int m_maxRequestsPerProcess = DefaultMaxRequestsPerProcess;
};
