/*
 * Keeps a pool's processes in a map by pid and their idle connections in a separate queue. A
 * process enters through addProcess, which also queues its connection; from then on the connection
 * travels between getFreeConnection and putFreeConnection without the map being touched. Taking or
 * removing a process leaves its queued connection where it is, so the two counts need not agree.
 */
#include "vePHPProcessPoolImpl.h"

#include "veLoggerService.h"
#include "veProcess.h"
#include "veProcessEnv.h"
#include "veProcessPoolDescriptor.h"

#include <algorithm>

QByteArray vePHPProcessPoolImpl::mimeType() const
{
    return m_descriptor ? m_descriptor->mimeType() : QByteArray();
}

void vePHPProcessPoolImpl::setDescriptor(veProcessPoolDescriptor* descriptor)
{
    m_descriptor = descriptor;
    // Dropped first, so that a descriptor without an environment leaves null, not the previous
    // list. A pointer obtained from environment() earlier must not be used past this point.
    m_environment.reset();
    if (descriptor && descriptor->environment()) {
        veEnvironmentList list;
        for (const veProcessEnvVariable& variable : descriptor->environment()->variables()) {
            list.append({variable.name, variable.value});
        }
        m_environment = std::move(list);
    }
}

const veEnvironmentList* vePHPProcessPoolImpl::environment() const
{
    return m_environment ? &*m_environment : nullptr;
}

void vePHPProcessPoolImpl::addProcess(vePHPProcess* process)
{
    const QByteArray type = mimeType();
    // Entered before its connection is queued, so no request can hold the connection while the
    // process is still missing from the map.
    m_processes.insert(process->pid(), process);
    VE_LOG(VE_LOG_DEBUG, "Process pool \"%s\" : new process %d. Current processes count is %d.", type.constData(),
           process->pid(), m_processes.size());
    veConnectionRef connection = process->connection();
    if (!connection)
        return;
    m_freeConnections.put(connection);
    VE_LOG(VE_LOG_DEBUG, "Process pool \"%s\" : new connection \"%s\" for process %d. Current connections count is %d.",
           type.constData(), connection->name().constData(), process->pid(), m_freeConnections.size());
}

int vePHPProcessPoolImpl::activeProcessCount()
{
    // One process starting and two in the pool, one of them handed its last request, give 1 + 1 =
    // 2: under a limit of 3 the maintainer may already ask for a successor.
    int active = m_starting.load();
    for (vePHPProcess* process : m_processes.values()) {
        const veConnectionRef connection = process->connection();
        if (!connection || !connection->isLastRequestHandedOut())
            ++active;
    }
    return active;
}

vePHPProcess* vePHPProcessPoolImpl::takeProcess()
{
    int pid = 0;
    vePHPProcess* process = nullptr;
    return m_processes.takeAny(pid, process) ? process : nullptr;
}

bool vePHPProcessPoolImpl::removeProcess(vePHPProcess* process)
{
    vePHPProcess* known = nullptr;
    // The pid alone is not enough: a different object entered under the same number must stay.
    if (!m_processes.find(process->pid(), known) || known != process) {
        VE_LOG(VE_LOG_ERROR, "Unable to remove process %d.", process->pid());
        return false;
    }
    m_processes.remove(process->pid());
    VE_LOG(VE_LOG_DEBUG, "Process pool \"%s\" : removed process %d. Current processes count is %d.",
           mimeType().constData(), process->pid(), m_processes.size());
    return true;
}

void vePHPProcessPoolImpl::putFreeConnection(const veConnectionRef& connection)
{
    m_freeConnections.put(connection);
    VE_LOG(VE_LOG_DEBUG, "\"%s\" process pool - returning a free connection \"%s\". Available connections count is %d.",
           mimeType().constData(), connection->name().constData(), m_freeConnections.size());
}

veConnectionRef vePHPProcessPoolImpl::getFreeConnection(unsigned int timeoutMs)
{
    VE_LOG(VE_LOG_DEBUG, "\"%s\" process pool - request for a new connection within %u seconds.",
           mimeType().constData(), timeoutMs / 1000);
    // Waits the full timeoutMs; the division above only serves the log, where 1500 ms shows as 1
    // second. Null covers both time-out and closing, which callers tell apart with isClosed().
    veConnectionRef connection = m_freeConnections.take(timeoutMs);
    if (!connection)
        return nullptr;
    VE_LOG(VE_LOG_DEBUG, "\"%s\" process pool - a free connection \"%s\" was assigned. Available connections count is %d.",
           mimeType().constData(), connection->name().constData(), m_freeConnections.size());
    return connection;
}

QList<int> vePHPProcessPoolImpl::pids()
{
    QList<int> result;
    for (vePHPProcess* process : m_processes.values())
        result.append(process->pid());
    return result;
}
