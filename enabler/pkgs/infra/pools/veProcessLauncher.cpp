#include "veProcessLauncher.h"

#include "veClock.h"
#include "veLoggerService.h"
#include "vePHPProcessPool.h"
#include "veProcess.h"
#include "veProcessConnectionFactory.h"
#include "veProcessCreator.h"
#include "veProcessEnd.h"
#include "veProcessLauncherRequest.h"
#include "veProcessPoolDescriptor.h"
#include "veStatisticsService.h"
#include "veStatsMsgCreator.h"
#include "veStatusTable.h"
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
// (its pid is known); its connection gives it back when it is destroyed.
void attachStatus(vePHPProcessPool* pool, vePHPProcess* process)
{
    veStatusTable* table = veStatusTable::current();
    const veConnectionRef& connection = process->connection();
    if (!table || !connection || !pool->statusSlot())
        return;
    connection->adoptStatusSlot(table->allocateProcess(process->pid(), pool->statusIndex()));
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
    // A monitor that saw a process end may have looked while a successor
    // had answered but was not yet in the pool, and counted it once too
    // few: the pool would then get one process more than it needs.
    if (m_onlyIfShort && !launcher->isShortOfProcesses(m_pool))
        return true;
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

veProcessLauncher::veProcessLauncher(veWatchDog* watchdog, veProcessCreator& processCreator,
                                     veProcessConnectionFactory& connections, const veClock& clock)
    : m_watchdog(watchdog), m_processCreator(processCreator), m_connections(connections), m_clock(clock)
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
    // An empty request wakes the thread from its wait for work, so that it
    // sees the stop at once.
    if (getState() != NotStarted) {
        stop();
        m_requests.pushBack(nullptr);
    }
    return stopThreadAndWait(timeoutMs);
}

void veProcessLauncher::run()
{
    veProcessLauncherRequest* request = nullptr;
    while (!isStopRequested()) {
        // While processes start, the thread waits for their answers rather
        // than for a fixed time, so that each is taken in as soon as it
        // answers.
        bool taken;
        if (!m_starting.empty() || templatesStarting()) {
            taken = m_requests.popFront(request, 0);
            if (!taken && !m_starting.empty() && m_processCreator.waitForStarts(StartPollIntervalMs))
                taken = m_requests.popFront(request, 0);
            else if (!taken)
                taken = m_requests.popFront(request, StartPollIntervalMs);
        } else {
            taken = m_requests.popFront(request, PollIntervalMs);
        }
        if (isStopRequested()) {
            if (taken)
                delete request;
            break;
        }
        if (taken) {
            request->execute(this);
            delete request;
        }
        checkTemplates();
        pollStarts();
        retireOverdueProcesses();
        m_processCreator.endOverdueProcessGroups();
        if (m_clock.tickMs() - m_lastReap >= ReapIntervalMs) {
            m_lastReap = m_clock.tickMs();
            reapIdleProcesses();
        }
    }
    abandonStarts();
    endTemplates();
}

bool veProcessLauncher::launchProcess(vePHPProcessPool* pool, int attempt)
{
    return launch(pool, attempt, true);
}

bool veProcessLauncher::launch(vePHPProcessPool* pool, int attempt, bool useTemplate)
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

    const bool waitHere = getState() == NotStarted;
    PoolTemplate* warm = useTemplate && !waitHere ? warmTemplate(pool) : nullptr;
    if (warm && !warm->ready) {
        // Counted as starting, so that no request asks for it again.
        if (warm->deferred.empty())
            warm->deferredSince = m_clock.tickMs();
        warm->deferred.push_back(attempt);
        pool->startingChanged(+1);
        return true;
    }

    const veConnectionRef connection =
        m_connections.create(descriptor->impersonation(), descriptor->ipcDir(), descriptor->listenQueue());
    if (!connection)
        return false;
    connection->channel().setTarget(slowlogTarget(pool));
    auto process = std::make_unique<vePHPProcess>(descriptor->commandLine(), pool->environment(),
                                                  descriptor->workingDir(), descriptor->impersonation(), connection);

    // The launcher's own thread does not wait for a process to answer: it
    // goes on with its requests and polls the starts, so that several
    // processes start at once. Before the thread runs, a start waits here.
    bool started = false;
    bool forked = false;
    if (warm) {
        forked = started = m_processCreator.orderProcess(warm->process.get(), process.get(), connection.get());
        if (forked)
            ++attempt;
    }
    for (; attempt < StartAttempts && !started && !isStopRequested(); ++attempt)
        started = waitHere ? m_processCreator.createProcess(process.get(), connection.get(),
                                                            [this] { return isStopRequested(); })
                           : m_processCreator.beginProcess(process.get(), connection.get());
    // The child holds the listening socket now. After a failed start the
    // connection goes with the process, and with it the socket file.
    connection->closeBindingHandle();
    if (!started)
        return false;
    // A forked process's pid is known once the template has answered.
    if (!forked)
        attachStatus(pool, process.get());
    if (waitHere) {
        addStartedProcess(pool, std::move(process));
        return true;
    }
    pool->startingChanged(+1);
    m_starting.push_back({std::move(process), pool, attempt, forked, m_clock.monotonicUs()});
    return true;
}

std::shared_ptr<const veSlowlogTarget> veProcessLauncher::slowlogTarget(vePHPProcessPool* pool)
{
    std::shared_ptr<const veSlowlogTarget>& known = m_slowlogTargets[pool];
    if (known)
        return known;
    const veProcessPoolDescriptor* descriptor = pool->descriptor();
    auto target = std::make_shared<veSlowlogTarget>();
    target->pool = descriptor->mimeType();
    target->timeoutUs = static_cast<int64_t>(descriptor->slowlogTimeout()) * 1000000;
    target->statusSlot = pool->statusSlot();
    std::shared_ptr<veSlowlog>& log = m_slowlogs[descriptor->slowlogFile()];
    if (!log)
        log = std::make_shared<veSlowlog>(descriptor->slowlogFile());
    target->log = log;
    known = target;
    return known;
}

void veProcessLauncher::pollStarts()
{
    for (auto it = m_starting.begin(); it != m_starting.end();) {
        const veStartState state = m_processCreator.pollStart(it->process.get(), it->process->connection().get());
        if (state == veStartState::Waiting) {
            ++it;
            continue;
        }
        Starting start = std::move(*it);
        it = m_starting.erase(it);
        start.pool->startingChanged(-1);
        if (state == veStartState::Ready && !m_shuttingDown.load()) {
            if (start.forked)
                attachStatus(start.pool, start.process.get());
            VE_LOG(VE_LOG_INFO, "PHP process %d of the \"%s\" pool answered %lld us after its start began (%s).",
                   start.process->pid(), start.pool->descriptor()->mimeType().constData(),
                   static_cast<long long>(m_clock.monotonicUs() - start.begunUs),
                   start.forked ? "forked from the template" : "started on its own");
            // No longer starting before it is in the pool: a request that
            // looks in between may count it once too few, and the add it
            // posts is checked again here, but never once too many, which
            // would leave that request waiting for a process nobody starts.
            addStartedProcess(start.pool, std::move(start.process));
            continue;
        }
        // Started while the server stops, nobody will use it; or it never
        // answered. Destroying it gives back its socket and status slot.
        if (state == veStartState::Ready)
            m_processCreator.terminate(start.process.get());
        start.process.reset();
        // A process that ended before it answered is started again, as
        // often as a start that fails at once; one the template failed to
        // give starts on its own.
        if (state == veStartState::Failed && start.attempt < StartAttempts)
            launch(start.pool, start.attempt, !start.forked);
    }
}

void veProcessLauncher::abandonStarts()
{
    for (Starting& start : m_starting) {
        m_processCreator.abandonStart(start.process.get());
        start.pool->startingChanged(-1);
    }
    m_starting.clear();
    for (auto& [pool, warm] : m_templates) {
        for (size_t i = 0; i < warm.deferred.size(); ++i)
            pool->startingChanged(-1);
        warm.deferred.clear();
    }
}

veProcessLauncher::PoolTemplate* veProcessLauncher::warmTemplate(vePHPProcessPool* pool)
{
    const veProcessPoolDescriptor* descriptor = pool->descriptor();
    if (!descriptor || !descriptor->warmStart())
        return nullptr;
    PoolTemplate& warm = m_templates[pool];
    if (warm.unsupported)
        return nullptr;
    if (!warm.process && !warm.retryPending)
        startTemplate(pool, warm);
    return warm.process ? &warm : nullptr;
}

void veProcessLauncher::startTemplate(vePHPProcessPool* pool, PoolTemplate& warm)
{
    veProcessPoolDescriptor* descriptor = pool->descriptor();
    const veConnectionRef connection = m_connections.create(descriptor->impersonation(), descriptor->ipcDir(), 1);
    if (!connection) {
        ++warm.failures;
        scheduleTemplateRetry(warm);
        return;
    }
    auto tmpl = std::make_unique<vePHPTemplate>(descriptor->commandLine(), pool->environment(),
                                                descriptor->workingDir(), descriptor->impersonation(), connection);
    const bool started = m_processCreator.beginTemplate(tmpl.get());
    connection->closeBindingHandle();
    if (!started) {
        ++warm.failures;
        scheduleTemplateRetry(warm);
        publishTemplate(pool, 0, veStatus::TemplateState::Restarting);
        return;
    }
    VE_LOG(VE_LOG_INFO, "Started template process %d for the \"%s\" pool.", tmpl->pid(),
           descriptor->mimeType().constData());
    warm.process = std::move(tmpl);
    warm.ready = false;
    warm.startedAt = m_clock.tickMs();
    publishTemplate(pool, warm.process->pid(), veStatus::TemplateState::Starting);
}

void veProcessLauncher::scheduleTemplateRetry(PoolTemplate& warm)
{
    uint32_t pause = 0;
    if (warm.failures > 0)
        pause = std::min<uint32_t>(TemplateRetryMaxMs, m_templateRetryMs << std::min(warm.failures - 1, 6));
    warm.retryPending = true;
    warm.retryAt = m_clock.tickMs() + pause;
}

bool veProcessLauncher::templatesStarting() const
{
    for (const auto& entry : m_templates)
        if (entry.second.process && !entry.second.ready)
            return true;
    return false;
}

void veProcessLauncher::checkTemplates()
{
    const uint32_t now = m_clock.tickMs();
    for (auto& [pool, warm] : m_templates) {
        if (!warm.process) {
            if (!warm.unsupported && warm.retryPending && !m_shuttingDown.load()
                && static_cast<int32_t>(now - warm.retryAt) >= 0) {
                warm.retryPending = false;
                startTemplate(pool, warm);
            }
            if (!warm.process && !warm.deferred.empty())
                releaseDeferred(pool, warm, false);
            continue;
        }
        const QByteArray mimeType = pool->descriptor()->mimeType();
        switch (m_processCreator.pollTemplate(warm.process.get())) {
        case veTemplateState::Starting:
            if (!warm.deferred.empty() && now - warm.deferredSince >= m_templateWaitMs)
                releaseDeferred(pool, warm, false);
            break;
        case veTemplateState::Ready:
            if (!warm.ready) {
                warm.ready = true;
                VE_LOG(VE_LOG_INFO, "Template process %d of the \"%s\" pool is ready: the pool's processes are forked "
                                    "from it.",
                       warm.process->pid(), mimeType.constData());
                publishTemplate(pool, warm.process->pid(), veStatus::TemplateState::Ready);
                releaseDeferred(pool, warm, true);
            }
            break;
        case veTemplateState::NoManager:
            VE_LOG(VE_LOG_WARNING, "The PHP of the \"%s\" pool does not run the extension manager, so it cannot serve "
                                   "as a template: the pool's processes are started one by one.",
                   mimeType.constData());
            warm.unsupported = true;
            m_processCreator.endTemplate(warm.process.get());
            warm.process.reset();
            publishTemplate(pool, 0, veStatus::TemplateState::Unsupported);
            releaseDeferred(pool, warm, false);
            break;
        case veTemplateState::Ended: {
            const int status = warm.process->collectExitCode();
            // Ending with 0 is its own decision (a restart of all PHP
            // processes, say), unless it comes at once.
            const uint32_t lived = now - warm.startedAt;
            if (lived >= TemplateSteadyMs || (status == 0 && lived >= m_templateRetryMs))
                warm.failures = 0;
            else
                ++warm.failures;
            if (status == 0)
                VE_LOG(VE_LOG_INFO, "Template process %d of the \"%s\" pool has exited with status %d.",
                       warm.process->pid(), mimeType.constData(), status);
            else
                VE_LOG(VE_LOG_ERROR, "Template process %d of the \"%s\" pool has exited with status %d.",
                       warm.process->pid(), mimeType.constData(), status);
            m_processCreator.forgetTemplate(warm.process.get());
            warm.process.reset();
            warm.ready = false;
            scheduleTemplateRetry(warm);
            publishTemplate(pool, 0, veStatus::TemplateState::Restarting);
            releaseDeferred(pool, warm, false);
            break;
        }
        }
    }
}

void veProcessLauncher::releaseDeferred(vePHPProcessPool* pool, PoolTemplate& warm, bool useTemplate)
{
    std::vector<int> attempts;
    attempts.swap(warm.deferred);
    for (int attempt : attempts) {
        pool->startingChanged(-1);
        launch(pool, attempt, useTemplate);
    }
}

void veProcessLauncher::endTemplates()
{
    for (auto& [pool, warm] : m_templates) {
        if (!warm.process)
            continue;
        m_processCreator.endTemplate(warm.process.get());
        warm.process.reset();
        publishTemplate(pool, 0, veStatus::TemplateState::None);
    }
}

void veProcessLauncher::publishTemplate(vePHPProcessPool* pool, int pid, veStatus::TemplateState state)
{
    if (veStatus::PoolSlot* slot = pool->statusSlot()) {
        slot->setTemplate(pid, state);
        if (state == veStatus::TemplateState::Starting)
            slot->templateStartedUs.store(veStatus::nowUs(), std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> guard(m_registryLock);
    m_templateStatus[pool] = {pid, state};
}

std::pair<int, veStatus::TemplateState> veProcessLauncher::templateStatus(vePHPProcessPool* pool)
{
    std::lock_guard<std::mutex> guard(m_registryLock);
    auto found = m_templateStatus.find(pool);
    return found == m_templateStatus.end() ? std::pair<int, veStatus::TemplateState>{0, veStatus::TemplateState::None}
                                           : found->second;
}

void veProcessLauncher::addStartedProcess(vePHPProcessPool* pool, std::unique_ptr<vePHPProcess> process)
{
    vePHPProcess* started = process.get();
    VE_LOG(VE_LOG_INFO, "Created new PHP process \"%s\" (pid %d).", pool->descriptor()->commandLine().constData(),
           started->pid());
    veStatisticsService::instance().post(
        veStatsMsgCreator::instance().createProcessStarted(started->connection(), started->pid()));
    {
        std::lock_guard<std::mutex> guard(m_registryLock);
        m_registry[started] = pool;
    }
    setStatusState(started->connection(), veStatus::ProcessState::Idle);
    // From here on the pool owns it; it stays there at least until the
    // monitor that is now given it has seen it end.
    pool->addProcess(std::move(process));
    m_watchdog->post(new veWatchDogRequestAdd(this, started));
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

    // What the process's scripts left running in its group ends with it.
    m_processCreator.endProcessGroup(process);
    // An idle connection leaves the free queue at once, so that no request
    // is handed the connection of a process that has gone. A request that
    // holds it right now finds it bad when it gives it back, and the
    // launcher then discards it; until then only that request uses it.
    if (const veConnectionRef& connection = process->connection()) {
        connection->markBad();
        setStatusState(connection, veStatus::ProcessState::Ending);
        pool->removeFreeConnection(connection);
    }

    const int status = process->exitCode();
    const veConnectionRef ended = process->connection();
    const veProcessEnd end = veDescribeProcessEnd(status, askedToEnd, ended && ended->isRetiring());
    VE_LOG(end.level, "PHP process %d from the \"%s\" pool %s", process->pid(), pool->mimeType().constData(),
           end.text.constData());

    veStatisticsService::instance().post(veStatsMsgCreator::instance().createProcessEnded(
        process->connection(), status, askedToEnd ? veStatsProcessEnd::AskedToEnd : veStatsProcessEnd::ExitedByItself));

    // Destroyed here, on this monitor thread: nobody else can reach it now.
    pool->removeProcess(process);
    replaceIfNeeded(pool);
}

void veProcessLauncher::replaceIfNeeded(vePHPProcessPool* pool)
{
    // Requests that found the pool at its maximum wait for a connection
    // that a process which is gone will never return: the successor is
    // started now, not when the next request happens to ask for one.
    if (m_shuttingDown.load())
        return;
    if (isShortOfProcesses(pool) && pool->markAddPending())
        post(new veProcessLauncherAddProcess(pool, true));
}

bool veProcessLauncher::isShortOfProcesses(vePHPProcessPool* pool)
{
    const int start = pool->descriptor() ? pool->descriptor()->startCount() : 0;
    // Each process still starting will serve one of the waiters.
    return pool->waiterCount() > pool->startingCount() || pool->activeProcessCount() < start;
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
                m_retiring.push_back({process, process->pid(), m_clock.tickMs() + RetireGraceMs, !retiring});
            }
            break;
        }
    }
    connection->disconnect();
}

void veProcessLauncher::retireOverdueProcesses()
{
    std::lock_guard<std::mutex> guard(m_registryLock);
    const uint32_t now = m_clock.tickMs();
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
        connection->setLeavingPool();
        discardConnection(connection, pool);
    }
}
