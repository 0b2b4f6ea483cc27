/*
 * Builds the enabler's parts for one server process in dependency order and takes them down again.
 * initialise takes over the configuration, starts statistics and logging, then the worker threads
 * if asynchronous, then the process pools, and publishes the adapter last. A failed step returns
 * at once and leaves what was already built for shutdown, which copes with a partial start by
 * testing pointers and the two started flags. The platform toolkit is made in the constructor and
 * outlasts shutdown.
 */
#include "veContext.h"

#include "veApacheServerAdapter.h"
#include "veAsyncSettings.h"
#include "veConcurrencyCreator.h"
#include "veConfig.h"
#include "veLoggerService.h"
#include "vePHPProcessPoolsMaintainerImpl.h"
#include "veProcessLauncher.h"
#include "veProcessCreator.h"
#include "veProcessPoolCreatorImpl.h"
#include "vePlatformToolkit.h"
#include "veStatisticsService.h"
#include "veWorkerThreadPool.h"

namespace {
// Given separately to the worker, logger and statistics waits, which run one after another, so
// together they can take 3 x 5000 = 15000 ms.
constexpr unsigned int StopWaitMs = 5000;
}

veContext::veContext(const QByteArray& defaultIpcDirectory)
    : m_platform(std::make_unique<vePlatformToolkit>(defaultIpcDirectory))
{
}

veContext::~veContext()
{
    // After an explicit shutdown this finds null pointers and cleared flags, and so has nothing
    // left to stop.
    shutdown();
}

bool veContext::isAsynchronous() const
{
    // False before initialise and after shutdown, when there is no configuration.
    return m_config && m_config->isAsynchronous();
}

bool veContext::initialise(std::unique_ptr<veConfig> config, QByteArray& errorText)
{
    m_config = std::move(config);
    m_statisticsStarted = veStatisticsService::instance().startIfConfigured(*m_config);

    veLoggerService& logger = veLoggerService::instance();
    logger.setLogFilePath(m_config->logFilePath());
    if (!logger.start()) {
        errorText = "the log file " + m_config->logFilePath() + " could not be opened";
        return false;
    }
    // Set only once the logger runs, so that shutdown does not stop a logger that failed to start.
    m_loggerStarted = true;

    m_processPoolCreator = std::make_unique<veProcessPoolCreatorImpl>(m_platform->clock());
    m_maintainer = std::make_unique<vePHPProcessPoolsMaintainerImpl>(
        *m_processPoolCreator, m_platform->processCreator(), m_platform->connectionFactory(),
        m_platform->monitorFactory(), m_platform->clock());

    // If the workers fail to start, the maintainer exists but was never started; shutdown still
    // calls its closePools and stop.
    if (m_config->isAsynchronous()) {
        m_workerThreadPool = std::make_unique<veWorkerThreadPool>(m_config->asyncSettings()->workerThreadCount());
        if (!m_workerThreadPool->start()) {
            VE_LOG(VE_LOG_ERROR, "Unable to start thread pool");
            errorText = "the worker threads could not be started";
            return false;
        }
    }

    if (!m_maintainer->start(*m_config)) {
        VE_LOG(VE_LOG_ERROR, "Unable to start the process pools.");
        errorText = "the process pools could not be started";
        return false;
    }
    m_adapter = std::make_unique<veApacheServerAdapter>(*m_maintainer->loadBalancer(), *m_config,
                                                        m_platform->defaultIpcDirectory(), m_platform->clock());
    // Stays null when any earlier step failed.
    m_requestCreator = m_adapter.get();
    VE_LOG(VE_LOG_INFO, "Vexo Enabler started with %lld process pools in %s mode.",
           static_cast<long long>(m_config->poolDescriptors().size()),
           m_config->isAsynchronous() ? "asynchronous" : "synchronous");
    return true;
}

void veContext::askPhpProcessesToEnd()
{
    // The maintainer is always the one made in initialise.
    auto* maintainer = static_cast<vePHPProcessPoolsMaintainerImpl*>(m_maintainer.get());
    // Null before initialise and after shutdown.
    if (!maintainer)
        return;
    // Requests waiting for a process are answered 503 at once instead of
    // waiting out their connection time-out.
    maintainer->closePools();
    if (maintainer->launcher())
        maintainer->launcher()->signalAllProcesses();
}

void veContext::shutdown()
{
    m_requestCreator = nullptr;
    // Requests waiting for a process, and requests still queued for
    // workers, are answered 503, so that their handlers do not wait in vain.
    if (m_maintainer)
        m_maintainer->closePools();
    // The adapter is handed to the stopping pool, so it must not be reset before this; it is null
    // if initialise failed early.
    if (m_workerThreadPool && !m_workerThreadPool->stopAndWait(StopWaitMs, m_adapter.get())) {
        VE_LOG(VE_LOG_ERROR, "The worker threads did not stop within %u ms; leaving them behind.", StopWaitMs);
        (void)m_workerThreadPool.release();
    }
    m_workerThreadPool.reset();
    if (m_maintainer) {
        m_maintainer->stop();
        // The processes the PHP processes' scripts forked end with the
        // server.
        m_platform->processCreator().finishProcessGroups();
    }
    // Explicit resets are needed: left to member destruction, the configuration would go before
    // the maintainer that was started with it.
    m_maintainer.reset();
    m_adapter.reset();
    m_processPoolCreator.reset();
    m_config.reset();
    // Stopped this late because the steps above can still log.
    if (m_loggerStarted)
        veLoggerService::instance().stop(StopWaitMs);
    m_loggerStarted = false;
    if (m_statisticsStarted)
        veStatisticsService::instance().stopAndWait(StopWaitMs);
    m_statisticsStarted = false;
}
