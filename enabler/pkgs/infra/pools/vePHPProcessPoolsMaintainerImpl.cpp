#include "vePHPProcessPoolsMaintainerImpl.h"

#include "veClock.h"
#include "veConfig.h"
#include "veLoggerService.h"
#include "vePHPProcessPool.h"
#include "veProcess.h"
#include "veProcessCreator.h"
#include "veProcessLauncher.h"
#include "veProcessLauncherRequest.h"
#include "veProcessPoolCreator.h"
#include "veProcessPoolDescriptor.h"
#include "veStatisticsService.h"
#include "veStatsMsgCreator.h"
#include "veStatusTable.h"
#include "veWatchDog.h"

#include <algorithm>

namespace {
// How long before a retiring process's end its successor is ordered: a
// start forked from the pool's template takes a few milliseconds.
constexpr uint32_t SuccessorLeadMs = 5;
} // namespace

vePHPProcessPoolsMaintainerImpl::vePHPProcessPoolsMaintainerImpl(veProcessPoolCreator& poolCreator,
                                                                 veProcessCreator& processCreator,
                                                                 veProcessConnectionFactory& connections,
                                                                 veProcessMonitorFactory& monitors,
                                                                 const veClock& clock)
    : m_poolCreator(poolCreator), m_processCreator(processCreator), m_connections(connections), m_monitors(monitors),
      m_clock(clock)
{
}

vePHPProcessPoolsMaintainerImpl::~vePHPProcessPoolsMaintainerImpl()
{
    stop();
}

bool vePHPProcessPoolsMaintainerImpl::start(const veConfig& config)
{
    m_watchdog = std::make_unique<veWatchDog>(m_monitors);
    m_launcher = std::make_unique<veProcessLauncher>(m_watchdog.get(), m_processCreator, m_connections, m_clock);
    if (!m_watchdog->start() || !m_launcher->start())
        return false;

    // Pools start in the order of their MIME types, so that runs repeat.
    QList<QByteArray> types = config.poolDescriptors().keys();
    std::sort(types.begin(), types.end());
    veStatusTable* status = veStatusTable::current();
    for (const QByteArray& type : types) {
        veProcessPoolDescriptor* descriptor = config.poolDescriptors().value(type);
        vePHPProcessPool* pool = m_poolCreator.createPool(descriptor);
        m_pools.insert(descriptor->mimeType(), pool);
        if (veStatus::PoolSlot* slot = status ? status->ownPool(type.constData()) : nullptr) {
            slot->startCount.store(descriptor->startCount(), std::memory_order_relaxed);
            slot->maxCount.store(descriptor->startCount() + descriptor->extraCount(), std::memory_order_relaxed);
            slot->idleTimeout.store(descriptor->idleTimeout(), std::memory_order_relaxed);
            pool->setStatusSlot(slot, static_cast<int>(types.indexOf(type)));
        }
        // The launcher starts the first process and asks for the next one
        // until the pool has its start count.
        if (descriptor->startCount() > 0 && pool->markAddPending())
            m_launcher->post(new veProcessLauncherAddProcess(pool));
    }
    return true;
}

bool vePHPProcessPoolsMaintainerImpl::requestProcess(vePHPProcessPool* pool)
{
    // Only below the maximum, and one request at a time: the launcher would
    // drop any other.
    const veProcessPoolDescriptor* descriptor = pool->descriptor();
    const int limit = descriptor ? descriptor->startCount() + descriptor->extraCount() : 0;
    if (pool->activeProcessCount() >= limit)
        return false;
    if (pool->markAddPending())
        postToLauncher(new veProcessLauncherAddProcess(pool));
    return true;
}

vePHPProcessPool* vePHPProcessPoolsMaintainerImpl::findPool(const QByteArray& mimeType)
{
    return m_pools.value(mimeType, nullptr);
}

void vePHPProcessPoolsMaintainerImpl::postToLauncher(veProcessLauncherRequest* request)
{
    if (m_launcher)
        m_launcher->post(request);
    else
        delete request;
}

veConnectionRef vePHPProcessPoolsMaintainerImpl::getFreeConnection(const QByteArray& mimeType, unsigned int timeoutMs)
{
    vePHPProcessPool* pool = findPool(mimeType);
    if (!pool)
        throw veInvalidMimeTypeException();
    // One deadline for the whole wait, however many bad connections are
    // met on the way.
    const uint32_t deadline = m_clock.tickMs() + timeoutMs;
    auto remaining = [&]() -> unsigned int {
        if (timeoutMs == WaitForever)
            return WaitForever;
        const auto left = static_cast<int32_t>(deadline - m_clock.tickMs());
        return left > 0 ? static_cast<unsigned int>(left) : 0;
    };
    veStatus::PoolSlot* status = pool->statusSlot();
    // Only a request that finds no free process reads the clock: the wait
    // from its first miss to the process it gets, or to giving up.
    int64_t waitSinceUs = 0;
    auto waitEnded = [&] {
        if (status && waitSinceUs > 0) {
            const int64_t now = veStatus::nowUs();
            status->recordWait(now, now - waitSinceUs);
        }
    };
    for (;;) {
        veConnectionRef connection = pool->tryFreeConnection();
        if (!connection) {
            const bool atMaximum = !requestProcess(pool);
            if (status) {
                status->waitBegins();
                if (atMaximum)
                    status->atMaxWithWaiting.fetch_add(1, std::memory_order_relaxed);
                if (waitSinceUs == 0)
                    waitSinceUs = veStatus::nowUs();
            }
            connection = pool->getFreeConnection(remaining());
            if (status)
                status->waitEnds();
        }
        if (!connection && pool->isClosed()) {
            VE_LOG(VE_LOG_DEBUG, "The \"%s\" pool is closed: the server is stopping.", mimeType.constData());
            return nullptr;
        }
        if (!connection) {
            VE_LOG(VE_LOG_ERROR, "Could not locate a free PHP process from the \"%s\" pool within the 'Connection Timeout'.",
                   mimeType.constData());
            waitEnded();
            return nullptr;
        }
        if (!connection->isBad()) {
            // The successor of a process that ends after a number of
            // requests starts while that process serves its last ones, early
            // enough to be ready when it ends, so that the pool does not
            // shrink for a replacement.
            if (!connection->isLeavingPool() && connection->successorDueAt(m_clock.tickMs(), SuccessorLeadMs)) {
                connection->setLeavingPool();
                requestProcess(pool);
            }
            waitEnded();
            if (status)
                status->processTaken();
            return connection;
        }
        VE_LOG(VE_LOG_DEBUG, "A bad connection \"%s\" detected. Cleaning up and trying to fetch a new one.",
               connection->name().constData());
        postToLauncher(new veProcessLauncherBadConnection(connection, pool));
    }
}

bool vePHPProcessPoolsMaintainerImpl::returnConnection(const QByteArray& mimeType, const veConnectionRef& connection)
{
    vePHPProcessPool* pool = findPool(mimeType);
    if (!pool) {
        VE_LOG(VE_LOG_ERROR, "Bad mime type for connection - %s. Cannot place it as a free connection.",
               mimeType.constData());
        return false;
    }
    if (veStatus::ProcessSlot* slot = connection->statusSlot())
        slot->endRequest(connection->isBad() || connection->isRetiring(), connection->figuresPage());
    if (veStatus::PoolSlot* status = pool->statusSlot())
        status->processGivenBack();
    if (!connection->isBad() && connection->isRetiring()) {
        // The process ends by itself after this request: a request handed
        // its connection now would be reset in the process's listen queue.
        VE_LOG(VE_LOG_DEBUG, "The process of connection \"%s\" has served its %d requests and is retiring.",
               connection->name().constData(), connection->requestLimit());
        postToLauncher(new veProcessLauncherBadConnection(connection, pool, true));
    } else if (connection->isBad()) {
        VE_LOG(VE_LOG_DEBUG, "LB has received a bad connection. Sending it to inspection.");
        postToLauncher(new veProcessLauncherBadConnection(connection, pool));
    } else {
        pool->putFreeConnection(connection);
    }
    return true;
}

void vePHPProcessPoolsMaintainerImpl::offerConnection(const QByteArray&, const veConnectionRef&) {}

veLoadBalancer* vePHPProcessPoolsMaintainerImpl::loadBalancer()
{
    return m_loadBalancerOverride ? m_loadBalancerOverride : this;
}

void vePHPProcessPoolsMaintainerImpl::closePools()
{
    for (vePHPProcessPool* pool : std::as_const(m_pools))
        pool->closeFreeConnections();
}

void vePHPProcessPoolsMaintainerImpl::stop()
{
    // Nobody waits for a process any more, and the processes are asked to
    // end first: they finish their requests while the threads wind down.
    closePools();
    if (m_launcher) {
        m_launcher->signalAllProcesses();
        m_launcher->stop();
    }
    if (m_watchdog)
        m_watchdog->stop();

    // The launcher posts to the watchdog and the watchdog's monitors report
    // to the launcher, and both use the pools and their processes: if
    // either thread has not ended, all of it is left behind, since
    // destroying any part under a running thread would be worse than the
    // leak.
    const bool launcherEnded = !m_launcher || m_launcher->stopAndWait(m_stopWaitMs);
    if (!launcherEnded)
        VE_LOG(VE_LOG_ERROR, "The process launcher did not stop within %u ms; leaving it behind.", m_stopWaitMs);
    const bool watchdogEnded = !m_watchdog || m_watchdog->stopAndWait(m_stopWaitMs);
    if (!watchdogEnded)
        VE_LOG(VE_LOG_ERROR, "The process watchdog did not stop within %u ms; leaving it behind.", m_stopWaitMs);
    const bool threadsEnded = launcherEnded && watchdogEnded;
    if (threadsEnded) {
        m_watchdog.reset();
        m_launcher.reset();
    } else {
        (void)m_watchdog.release();
        (void)m_launcher.release();
    }

    // The pools and their processes go with the threads that use them; a
    // process the launcher started is asked to end either way.
    if (threadsEnded) {
        for (vePHPProcessPool* pool : std::as_const(m_pools)) {
            while (std::unique_ptr<vePHPProcess> process = pool->takeProcess()) {
                m_processCreator.requestShutdown(process.get());
                veStatisticsService::instance().post(veStatsMsgCreator::instance().createProcessEnded(
                    process->connection(), 0, veStatsProcessEnd::AskedToEnd));
            }
            // The free queue lets go of the connections it still keeps.
            delete pool;
        }
    }
    m_pools.clear();
}
