/*
 * Keeps a pool's processes by pid and, apart from them, the queue of connections that are free to
 * serve requests. A process enters through addProcess, which also queues its connection; requests
 * then take connections out and put them back while the process stays in the map. Taking a process
 * out leaves the queue alone, so its connection has to be dropped separately. Changes to the map
 * are announced only after its lock is released, which wakes awaitProcesses.
 */
#include "vePHPProcessPoolImpl.h"

#include "veLoggerService.h"
#include "veProcess.h"
#include "veProcessEnv.h"
#include "veProcessPoolDescriptor.h"

#include <chrono>


QByteArray vePHPProcessPoolImpl::mimeType() const
{
    return m_descriptor ? m_descriptor->mimeType() : QByteArray();
}

// Copies the variables into a list the pool owns, so the pointer from environment() holds until
// the next call here. A descriptor whose environment has no variables gives an empty list, not
// null.
void vePHPProcessPoolImpl::setDescriptor(veProcessPoolDescriptor* descriptor)
{
    m_descriptor = descriptor;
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

void vePHPProcessPoolImpl::addProcess(std::unique_ptr<vePHPProcess> process)
{
    // Type, pid and connection are read now because the process is moved into the map below, and
    // the log lines still need them.
    const QByteArray type = mimeType();
    const int pid = process->pid();
    const veConnectionRef connection = process->connection();
    // The connection is free before the process counts: whoever sees the
    // new count finds its connection too, and never starts another process
    // for a request that this one is about to serve. Nobody can see the
    // process end before it is in the pool: its monitor is given it later.
    if (connection)
        m_freeConnections.put(connection);
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(m_processesLock);
        // An entry that still has this pid is replaced and destroyed, and the count then stays the
        // same.
        m_processes.insert_or_assign(pid, std::move(process));
        count = static_cast<int>(m_processes.size());
    }
    processesChanged();
    VE_LOG(VE_LOG_DEBUG, "Process pool \"%s\" : new process %d. Current processes count is %d.", type.constData(), pid,
           count);
    if (connection)
        VE_LOG(VE_LOG_DEBUG,
               "Process pool \"%s\" : new connection \"%s\" for process %d. Current connections count is %d.",
               type.constData(), connection->name().constData(), pid, m_freeConnections.size());
}

int vePHPProcessPoolImpl::processCount()
{
    std::lock_guard<std::mutex> guard(m_processesLock);
    return static_cast<int>(m_processes.size());
}

int vePHPProcessPoolImpl::activeProcessCount()
{
    // Read before the map: a start that completes between the two reads is counted twice rather
    // than missed, so the pool errs towards not growing.
    int active = m_starting.load();
    std::lock_guard<std::mutex> guard(m_processesLock);
    for (const auto& entry : m_processes) {
        const veConnectionRef& connection = entry.second->connection();
        // A process leaving the pool no longer counts, which makes room for its successor while it
        // still serves. With one starting and two in the map, one of them leaving, the result is
        // 2.
        if (!connection || !connection->isLeavingPool())
            ++active;
    }
    return active;
}

// Hands over an arbitrary process and its ownership; null means the pool is empty and ends the
// maintainer's loop in stop().
std::unique_ptr<vePHPProcess> vePHPProcessPoolImpl::takeProcess()
{
    std::unique_ptr<vePHPProcess> process;
    {
        std::lock_guard<std::mutex> guard(m_processesLock);
        if (m_processes.empty())
            return nullptr;
        auto first = m_processes.begin();
        process = std::move(first->second);
        m_processes.erase(first);
    }
    processesChanged();
    return process;
}

std::unique_ptr<vePHPProcess> vePHPProcessPoolImpl::removeProcess(vePHPProcess* process)
{
    const int pid = process->pid();
    std::unique_ptr<vePHPProcess> removed;
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(m_processesLock);
        auto found = m_processes.find(pid);
        // The pid alone is not enough: the entry may belong to another process object with the
        // same number.
        if (found != m_processes.end() && found->second.get() == process) {
            removed = std::move(found->second);
            m_processes.erase(found);
        }
        count = static_cast<int>(m_processes.size());
    }
    // Also reached when nothing was removed; waiters just test their condition again.
    processesChanged();
    if (!removed) {
        VE_LOG(VE_LOG_ERROR, "Unable to remove process %d.", pid);
        return nullptr;
    }
    VE_LOG(VE_LOG_DEBUG, "Process pool \"%s\" : removed process %d. Current processes count is %d.",
           mimeType().constData(), pid, count);
    return removed;
}

void vePHPProcessPoolImpl::putFreeConnection(const veConnectionRef& connection)
{
    m_freeConnections.put(connection);
    // The size is read after the put, so a waiting request may already have taken this connection.
    VE_LOG(VE_LOG_DEBUG, "\"%s\" process pool - returning a free connection \"%s\". Available connections count is %d.",
           mimeType().constData(), connection->name().constData(), m_freeConnections.size());
}

veConnectionRef vePHPProcessPoolImpl::getFreeConnection(unsigned int timeoutMs)
{
    // Whole seconds only: 1500 ms is logged as 1.
    VE_LOG(VE_LOG_DEBUG, "\"%s\" process pool - request for a new connection within %u seconds.",
           mimeType().constData(), timeoutMs / 1000);
    veConnectionRef connection = m_freeConnections.take(timeoutMs);
    // Null covers both a timeout and a closed queue; the maintainer tells them apart with
    // isClosed().
    if (!connection)
        return nullptr;
    VE_LOG(VE_LOG_DEBUG, "\"%s\" process pool - a free connection \"%s\" was assigned. Available connections count is %d.",
           mimeType().constData(), connection->name().constData(), m_freeConnections.size());
    return connection;
}

QList<int> vePHPProcessPoolImpl::pids()
{
    std::lock_guard<std::mutex> guard(m_processesLock);
    QList<int> result;
    for (const auto& entry : m_processes)
        result.append(entry.first);
    return result;
}

void vePHPProcessPoolImpl::processesChanged()
{
    {
        // The empty locked block keeps a wakeup from being lost: a waiter that has just found its
        // condition false holds this lock until it sleeps, so the notification cannot fall in
        // between.
        std::lock_guard<std::mutex> guard(m_changeLock);
    }
    m_processesChanged.notify_all();
}

bool vePHPProcessPoolImpl::awaitProcesses(const std::function<bool()>& done, unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> guard(m_changeLock);
    // `done` runs with m_changeLock held. It may call processCount() or pids(), but adding or
    // removing a process from it would lock the same mutex again. On timeout the result is its
    // final value.
    return m_processesChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs), done);
}
