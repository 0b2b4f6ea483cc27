#include "veProcessLauncher.h"

#include "veLoggerService.h"
#include "vePHPProcessPool.h"
#include "veProcess.h"
#include "veProcessCreator.h"
#include "veProcessEnd.h"
#include "veProcessLauncherRequest.h"
#include "veProcessPoolDescriptor.h"
#include "veStatisticsService.h"
#include "veStatsMsgCreator.h"
#include "veStatusTable.h"
#include "veTickCount.h"
#include "veUnixProcessConnection.h"
#include "veWatchDog.h"
#include "veWatchDogRequest.h"

#include <algorithm>
#include <csignal>
#include <list>
#include <memory>

namespace {
constexpr unsigned int PollIntervalMs = 100;
// How often starts that wait for their process's answer are polled.
constexpr unsigned int StartPollIntervalMs = 2;
// How often idle processes above their pool's start count are looked for.
constexpr uint32_t ReapIntervalMs = 250;

// The process's slot in the status table: taken when its start has begun
// (its pid is known), given back when it is forgotten.
void attachStatus(vePHPProcessPool* pool, vePHPProcess* process)
{
    veStatusTable* table = veStatusTable::current();
    const veConnectionRef connection = process->connection();
    if (!table || !connection || !pool->statusSlot())
        return;
    connection->setStatusSlot(table->allocateProcess(process->pid(), pool->statusIndex()));
}

void detachStatus(vePHPProcess* process)
{
    if (const veConnectionRef connection = process->connection()) {
        veStatusTable::freeProcess(connection->statusSlot());
        connection->setStatusSlot(nullptr);
    }
}

void setStatusState(const veConnectionRef& connection, veStatus::ProcessState state)
{
    if (veStatus::ProcessSlot* slot = connection ? connection->statusSlot() : nullptr)
        slot->setState(state);
}
}

bool veProcessLauncherAddProcess::execute(veProcessLauncher* launcher)
{
    m_pool->clearAddPending();
    // A pool still short of processes asks for the next one as soon as
    // this one's start has begun: processes start side by side.
    if (launcher->launchProcess(m_pool))
        launcher->replaceIfNeeded(m_pool);
    return true;
}

bool veProcessLauncherProcessDeath::execute(veProcessLauncher* launcher)
{
    launcher->handleProcessDeath(m_process);
    return true;
}

bool veProcessLauncherBadConnection::execute(veProcessLauncher* launcher)
{
    launcher->discardConnection(m_connection, m_pool, m_retiring);
    return true;
}

veProcessLauncher::veProcessLauncher(veWatchDog* watchdog, veProcessCreator& processCreator)
    : m_watchdog(watchdog), m_processCreator(processCreator)
{
}

veProcessLauncher::~veProcessLauncher()
{
    veProcessLauncherRequest* request = nullptr;
    while (m_requests.popFront(request, 0))
        delete request;
}

void veProcessLauncher::post(veProcessLauncherRequest* request)
{
    if (getState() != NotStarted) {
        m_requests.pushBack(request);
        return;
    }
    request->execute(this);
    delete request;
}

bool veProcessLauncher::stopAndWait(unsigned int timeoutMs)
{
    return stopThreadAndWait(timeoutMs);
}

void veProcessLauncher::run()
{
    veProcessLauncherRequest* request = nullptr;
    while (!isStopRequested()) {
        const bool taken = m_requests.popFront(request, m_starting.empty() ? PollIntervalMs : StartPollIntervalMs);
        if (isStopRequested()) {
            if (taken)
                delete request;
            break;
        }
        if (taken) {
            request->execute(this);
            delete request;
        }
        pollStarts();
        retireOverdueProcesses();
        if (veTickCount() - m_lastReap >= ReapIntervalMs) {
            m_lastReap = veTickCount();
            reapIdleProcesses();
        }
    }
    abandonStarts();
}

bool veProcessLauncher::launchProcess(vePHPProcessPool* pool, int attempt)
{
    // Processes asked to end at shutdown are not replaced.
    if (m_shuttingDown.load())
        return false;
    veProcessPoolDescriptor* descriptor = pool->descriptor();
    const uint32_t count = static_cast<uint32_t>(pool->activeProcessCount());
    const uint32_t limit = static_cast<uint32_t>(descriptor->startCount()) + static_cast<uint32_t>(descriptor->extraCount());
    if (!(count < limit)) {
        VE_LOG(VE_LOG_DEBUG,
               "Request to launch a new process for the \"%s\" process pool  - already at maximum allowed count.",
               descriptor->mimeType().constData());
        return false;
    }

    auto process = std::make_unique<vePHPProcess>(descriptor->commandLine(), pool->environment(),
                                                  descriptor->workingDir(), descriptor->impersonation());
    std::shared_ptr<veUnixProcessConnection> connection(veUnixProcessConnection::create(
        descriptor->impersonation(), QByteArray(), descriptor->ipcDir(), descriptor->listenQueue()));
    if (!connection)
        return false;
    process->setConnection(connection);

    // The launcher's own thread does not wait for a process to answer: it
    // goes on with its requests and polls the starts, so that several
    // processes start at once. Before the thread runs, a start waits here.
    const bool waitHere = getState() == NotStarted;
    bool started = false;
    for (; attempt < StartAttempts && !started && !isStopRequested(); ++attempt)
        started = waitHere ? m_processCreator.createProcess(process.get(), connection.get(),
                                                            [this] { return isStopRequested(); })
                           : m_processCreator.beginProcess(process.get(), connection.get());
    // The child holds the listening socket now. After a failed start the
    // connection goes with the process, and with it the socket file.
    connection->closeBindingHandle();
    if (!started)
        return false;
    attachStatus(pool, process.get());
    if (waitHere) {
        addStartedProcess(pool, process.release());
        return true;
    }
    pool->startingChanged(+1);
    m_starting.push_back({process.release(), pool, attempt});
    return true;
}

void veProcessLauncher::pollStarts()
{
    for (auto it = m_starting.begin(); it != m_starting.end();) {
        const Starting start = *it;
        const veStartState state = m_processCreator.pollStart(start.process, start.process->connection().get());
        if (state == veStartState::Waiting) {
            ++it;
            continue;
        }
        it = m_starting.erase(it);
        if (state == veStartState::Ready && m_shuttingDown.load()) {
            // Started while the server stops: nobody will use it.
            m_processCreator.terminate(start.process);
            detachStatus(start.process);
        } else if (state == veStartState::Ready) {
            // No longer starting before it is in the pool: a request that
            // looks in between may count it once too few, and the add it
            // posts is checked again here, but never once too many, which
            // would leave that request waiting for a process nobody starts.
            start.pool->startingChanged(-1);
            addStartedProcess(start.pool, start.process);
            continue;
        }
        start.pool->startingChanged(-1);
        detachStatus(start.process);
        delete start.process;
        // A process that ended before it answered is started again, as
        // often as a start that fails at once.
        if (state == veStartState::Failed && start.attempt < StartAttempts)
            launchProcess(start.pool, start.attempt);
    }
}

void veProcessLauncher::abandonStarts()
{
    for (const Starting& start : m_starting) {
        m_processCreator.abandonStart(start.process);
        start.pool->startingChanged(-1);
        detachStatus(start.process);
        delete start.process;
    }
    m_starting.clear();
}

void veProcessLauncher::addStartedProcess(vePHPProcessPool* pool, vePHPProcess* process)
{
    VE_LOG(VE_LOG_INFO, "Created new PHP process \"%s\" (pid %d).", pool->descriptor()->commandLine().constData(),
           process->pid());
    veStatisticsService::instance().post(
        veStatsMsgCreator::instance().createProcessStarted(process->connection(), process->pid()));
    {
        std::lock_guard<std::mutex> guard(m_registryLock);
        m_registry[process] = pool;
    }
    setStatusState(process->connection(), veStatus::ProcessState::Idle);
    pool->addProcess(process);
    m_watchdog->post(new veWatchDogRequestAdd(this, process));
}

void veProcessLauncher::onProcessExit(veWatchDogRequestAdd* request)
{
    vePHPProcess* process = request->process();
    VE_LOG(VE_LOG_INFO, "Process Monitor has detected an exit of process %d with the status %d.", process->pid(),
           process->exitCode());
    veProcessLauncherProcessDeath death(process);
    death.execute(this);
    delete request;
}

void veProcessLauncher::handleProcessDeath(vePHPProcess* process)
{
    vePHPProcessPool* pool = nullptr;
    bool askedToEnd = m_shuttingDown.load();
    {
        std::lock_guard<std::mutex> guard(m_registryLock);
        auto found = m_registry.find(process);
        if (found == m_registry.end())
            return;
        pool = found->second;
        m_registry.erase(found);
        for (auto it = m_retiring.begin(); it != m_retiring.end(); ++it) {
            if (it->process == process) {
                askedToEnd = askedToEnd || it->askedToEnd;
                m_retiring.erase(it);
                break;
            }
        }
    }

    // Whoever takes the connection from the free queue discards it; a
    // request that holds it right now sees the process gone and gives it
    // back. Only the holder closes it.
    if (veConnectionRef connection = process->connection())
        connection->markBad();
    detachStatus(process);

    const int status = process->exitCode();
    const veConnectionRef ended = process->connection();
    const veProcessEnd end = veDescribeProcessEnd(status, askedToEnd, ended && ended->isRetiring());
    VE_LOG(end.level, "PHP process %d from the \"%s\" pool %s", process->pid(), pool->mimeType().constData(),
           end.text.constData());

    veStatisticsService::instance().post(veStatsMsgCreator::instance().createProcessEnded(
        process->connection(), status, askedToEnd ? veStatsProcessEnd::AskedToEnd : veStatsProcessEnd::ExitedByItself));

    if (pool->removeProcess(process))
        delete process;
    replaceIfNeeded(pool);
}

void veProcessLauncher::replaceIfNeeded(vePHPProcessPool* pool)
{
    // Requests that found the pool at its maximum wait for a connection
    // that a process which is gone will never return: the successor is
    // started now, not when the next request happens to ask for one.
    if (m_shuttingDown.load())
        return;
    const int start = pool->descriptor() ? pool->descriptor()->startCount() : 0;
    // Each process still starting will serve one of the waiters.
    const int starting = pool->startingCount();
    if ((pool->waiterCount() > starting || pool->processCount() + starting < start) && pool->markAddPending())
        post(new veProcessLauncherAddProcess(pool));
}

void veProcessLauncher::discardConnection(const veConnectionRef& connection, vePHPProcessPool* /*pool*/,
                                          bool retiring)
{
    connection->markBad();
    setStatusState(connection, veStatus::ProcessState::Ending);
    // A connection can go bad while its process lives on, busy with an
    // abandoned script: ask that process to end, so that the pool can start
    // a fresh one in its place, and kill it if it does not.
    {
        std::lock_guard<std::mutex> guard(m_registryLock);
        for (const auto& [process, processPool] : m_registry) {
            if (process->connection() != connection)
                continue;
            if (m_processCreator.isRunning(process)) {
                if (!retiring) {
                    VE_LOG(VE_LOG_INFO, "Asking PHP process %d to end: its connection \"%s\" is no longer usable.",
                           process->pid(), connection->name().constData());
                    m_processCreator.requestShutdown(process);
                }
                m_retiring.push_back({process, process->pid(), veTickCount() + RetireGraceMs, !retiring});
            }
            break;
        }
    }
    connection->disconnect();
}

void veProcessLauncher::retireOverdueProcesses()
{
    std::lock_guard<std::mutex> guard(m_registryLock);
    const uint32_t now = veTickCount();
    for (auto it = m_retiring.begin(); it != m_retiring.end();) {
        if (static_cast<int32_t>(now - it->deadline) < 0) {
            ++it;
            continue;
        }
        auto found = m_registry.find(it->process);
        const bool running =
            found != m_registry.end() && it->process->pid() == it->pid && m_processCreator.isRunning(it->process);
        if (running && !it->askedToEnd) {
            VE_LOG(VE_LOG_WARNING, "PHP process %d did not end after its last request; asking it to end.", it->pid);
            m_processCreator.requestShutdown(it->process);
            it->askedToEnd = true;
            it->deadline = now + RetireGraceMs;
            ++it;
            continue;
        }
        if (running) {
            VE_LOG(VE_LOG_WARNING, "PHP process %d did not end within %u ms of being asked to; killing it.", it->pid,
                   RetireGraceMs);
            it->process->sendSignal(SIGKILL);
        }
        it = m_retiring.erase(it);
    }
}

void veProcessLauncher::signalAllProcesses()
{
    m_shuttingDown = true;
    std::lock_guard<std::mutex> guard(m_registryLock);
    for (const auto& entry : m_registry)
        m_processCreator.requestShutdown(entry.first);
}

int veProcessLauncher::registeredCount()
{
    std::lock_guard<std::mutex> guard(m_registryLock);
    return static_cast<int>(m_registry.size());
}

void veProcessLauncher::reapIdleProcesses()
{
    std::vector<vePHPProcessPool*> pools;
    {
        std::lock_guard<std::mutex> guard(m_registryLock);
        for (const auto& entry : m_registry) {
            if (std::find(pools.begin(), pools.end(), entry.second) == pools.end())
                pools.push_back(entry.second);
        }
    }
    for (vePHPProcessPool* pool : pools)
        reapIdleProcesses(pool);
}

void veProcessLauncher::reapIdleProcesses(vePHPProcessPool* pool)
{
    const veProcessPoolDescriptor* descriptor = pool->descriptor();
    if (m_shuttingDown.load() || !descriptor || descriptor->idleTimeout() <= 0)
        return;
    const unsigned int idleMs = static_cast<unsigned int>(descriptor->idleTimeout()) * 1000u;
    // Processes that still count toward the pool (started, not retiring,
    // not asked to end) beyond the start count are the burst's extra ones.
    while (pool->activeProcessCount() - pool->startingCount() > descriptor->startCount()) {
        const veConnectionRef connection = pool->takeIdleConnection(idleMs);
        if (!connection)
            return;
        if (connection->isBad()) {
            discardConnection(connection, pool);
            continue;
        }
        VE_LOG(VE_LOG_INFO,
               "Asking PHP process of connection \"%s\" to end: idle for %d s while the \"%s\" pool has more than its "
               "%d starting processes.",
               connection->name().constData(), descriptor->idleTimeout(), descriptor->mimeType().constData(),
               descriptor->startCount());
        // No longer counted toward the pool, so that the loop ends and the
        // pool may grow again at once.
        connection->setLastRequestHandedOut();
        discardConnection(connection, pool);
    }
}
