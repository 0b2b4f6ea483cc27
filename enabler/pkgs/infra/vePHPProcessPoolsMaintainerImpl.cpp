/*
 * Runs one process pool per MIME type and acts as the default load balancer over them. start()
 * brings up a watchdog and a launcher, then posts the first process requests; later, connections
 * travel from a pool's free queue to a request and back through returnConnection(), which diverts
 * bad or used-up ones to the launcher. stop() reverses this: signal the processes, end the
 * threads, then empty the pools.
 */
#include "vePHPProcessPoolsMaintainerImpl.h"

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
#include "veWatchDog.h"

#include <algorithm>

vePHPProcessPoolsMaintainerImpl::vePHPProcessPoolsMaintainerImpl(veProcessPoolCreator& poolCreator,
                                                                 veProcessCreator& processCreator)
    : m_poolCreator(poolCreator), m_processCreator(processCreator)
{
}

vePHPProcessPoolsMaintainerImpl::~vePHPProcessPoolsMaintainerImpl()
{
    // A second call after an explicit stop() finds no launcher, watchdog or pools, and so does
    // nothing.
    stop();
}

bool vePHPProcessPoolsMaintainerImpl::start(const veConfig& config)
{
    m_watchdog = std::make_unique<veWatchDog>();
    // The launcher gets a plain pointer to the watchdog, so the watchdog has to be created first.
    m_launcher = std::make_unique<veProcessLauncher>(m_watchdog.get(), m_processCreator);
    if (!m_watchdog->start() || !m_launcher->start())
        return false;

    // Pools start in the order of their MIME types, so that runs repeat.
    QList<QByteArray> types = config.poolDescriptors().keys();
    std::sort(types.begin(), types.end());
    for (const QByteArray& type : types) {
        veProcessPoolDescriptor* descriptor = config.poolDescriptors().value(type);
        vePHPProcessPool* pool = m_poolCreator.createPool(descriptor);
        m_pools.insert(descriptor->mimeType(), pool);
        // The requests are posted without waiting for their outcome, so a true result from start()
        // does not mean that the processes are ready.
        for (int i = 0; i < descriptor->startCount(); ++i)
            m_launcher->post(new veProcessLauncherAddProcess(pool));
    }
    return true;
}

vePHPProcessPool* vePHPProcessPoolsMaintainerImpl::findPool(const QByteArray& mimeType)
{
    return m_pools.value(mimeType, nullptr);
}

void vePHPProcessPoolsMaintainerImpl::postToLauncher(veProcessLauncherRequest* request)
{
    // Takes ownership of the request in both cases: before start() or after stop() there is no
    // launcher to pass it to, so it is deleted here.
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
    for (;;) {
        // A wait of 1 ms picks up a connection that is already free; a new process is requested
        // only when this fails.
        veConnectionRef connection = pool->getFreeConnection(1);
        if (!connection) {
            postToLauncher(new veProcessLauncherAddProcess(pool));
            // The wait can be ended by any connection put into this pool's queue, including one
            // returned by another request, not just by the process asked for above.
            connection = pool->getFreeConnection(timeoutMs);
        }
        if (!connection) {
            VE_LOG(VE_LOG_ERROR, "Could not locate a free PHP process from the \"%s\" pool within the 'Connection Timeout'.",
                   mimeType.constData());
            return nullptr;
        }
        if (!connection->isBad())
            return connection;
        VE_LOG(VE_LOG_DEBUG, "A bad connection \"%s\" detected. Cleaning up and trying to fetch a new one.",
               connection->name().constData());
        // The bad connection goes to the launcher, not back into the queue, where the next round
        // could pick it up again.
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
    const int maxRequests = pool->maxRequestsPerProcess();
    // With a limit of 500, a connection that has served 499 requests is reused and one that has
    // served 500 is retired. Bad connections skip this branch, so that they are sent to inspection
    // without the retirement flag.
    if (!connection->isBad() && maxRequests > 0 && connection->requestsServed() >= maxRequests) {
        // The process ends by itself after this request: a request handed
        // its connection now would be reset in the process's listen queue.
        VE_LOG(VE_LOG_DEBUG, "The process of connection \"%s\" has served its %d requests and is retiring.",
               connection->name().constData(), maxRequests);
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
    // Without an override, this object serves as the balancer itself.
    return m_loadBalancerOverride ? m_loadBalancerOverride : this;
}

void vePHPProcessPoolsMaintainerImpl::stop()
{
    // The processes are asked to end first: they finish their requests
    // while the threads below wind down.
    if (m_launcher) {
        m_launcher->signalAllProcesses();
        // Only asks the launcher to stop; the waiting comes further down, so that launcher and
        // watchdog can wind down at the same time.
        m_launcher->stop();
    }
    if (m_watchdog)
        m_watchdog->stop();

    // A thread that has not ended keeps its object: destroying it under the
    // running thread would be worse than the leak. The watchdog goes first:
    // its monitors report to the launcher until they have ended.
    bool threadsEnded = true;
    const bool launcherEnded = !m_launcher || m_launcher->stopAndWait(StopWaitMs);
    if (!launcherEnded)
        VE_LOG(VE_LOG_ERROR, "The process launcher did not stop within %u ms; leaving it behind.", StopWaitMs);
    // If the watchdog's thread is still running, the launcher is left behind too, even when its
    // own thread has ended, because the monitors still hold on to it.
    if (m_watchdog && !m_watchdog->stopAndWait(StopWaitMs)) {
        VE_LOG(VE_LOG_ERROR, "The process watchdog did not stop within %u ms; leaving it behind.", StopWaitMs);
        (void)m_watchdog.release();
        (void)m_launcher.release();
        threadsEnded = false;
    }
    m_watchdog.reset();
    if (!launcherEnded) {
        (void)m_launcher.release();
        threadsEnded = false;
    }
    m_launcher.reset();

    for (vePHPProcessPool* pool : std::as_const(m_pools)) {
        while (vePHPProcess* process = pool->takeProcess()) {
            // Ending is requested and reported before the connection is detached, because the
            // statistics message is built from process->connection().
            m_processCreator.requestShutdown(process);
            veStatisticsService::instance().post(veStatsMsgCreator::instance().createProcessEnded(
                process->connection(), 0, veStatsProcessEnd::AskedToEnd));
            process->setConnection(nullptr);
            // A thread left behind may still use processes and pools.
            if (threadsEnded)
                delete process;
        }
        if (threadsEnded)
            delete pool;
    }
    // Also done when the pools were left undeleted, so findPool() gives null from here on.
    m_pools.clear();
}
