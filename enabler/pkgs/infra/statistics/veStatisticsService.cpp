#include "veStatisticsService.h"

#include "veConfig.h"
#include "veConcurrencyCreator.h"
#include "veLoggerService.h"
#include "veStatsMsgCreator.h"
#include "veStatsMsgEnablerEnded.h"

#include <algorithm>
#include <mutex>

veStatisticsService& veStatisticsService::instance()
{
    // Never destroyed: Apache children end without running static
    // destructors, and the thread is stopped explicitly at child exit.
    static veStatisticsService* service = new veStatisticsService(veStatsMsgCreator::instance());
    return *service;
}

veStatisticsService::veStatisticsService(veStatsMsgCreator& creator)
    : m_creator(creator)
{
}

veStatisticsService::~veStatisticsService()
{
    stopAndWait(veConcurrencyCreator::Infinite);
}

bool veStatisticsService::startIfConfigured(const veConfig& config)
{
    if (!config.isStatisticsEnabled())
        return true;
    setCollector(std::make_unique<veStatisticsCollector>(config.statisticsSampleInterval(),
                                                         config.statisticsOutputPath(), config.isAsynchronous()));
    if (!start()) {
        VE_LOG(VE_LOG_ERROR, "Unable to start the statistics thread.");
        // Without the thread nothing would ever take the posted messages.
        setCollector(nullptr);
        return false;
    }
    m_creator.setEnabled(true);
    post(m_creator.createEnablerStarted());
    return true;
}

void veStatisticsService::post(std::unique_ptr<veStatsMsgBase> message)
{
    if (!message)
        return;
    std::lock_guard<veCriticalSection> guard(m_lock);
    if (m_collector)
        m_buffers[m_current].push_back(std::move(message));
}

void veStatisticsService::setCollector(std::unique_ptr<veStatisticsCollector> collector)
{
    std::lock_guard<veCriticalSection> applyGuard(m_applyLock);
    std::lock_guard<veCriticalSection> guard(m_lock);
    m_collector = std::move(collector);
}

bool veStatisticsService::hasCollector()
{
    std::lock_guard<veCriticalSection> guard(m_lock);
    return m_collector != nullptr;
}

void veStatisticsService::stop()
{
    veThread::stop();
    m_stopSignal.pushFront(1);
}

bool veStatisticsService::stopAndWait(unsigned int timeoutMs)
{
    if (getState() == NotStarted)
        return true;
    post(std::make_unique<veStatsMsgEnablerEnded>(m_creator.stamp(true)));
    if (!stopThreadAndWait(timeoutMs))
        return false;
    // The report is written: later messages would only pile up.
    m_creator.setEnabled(false);
    return true;
}

void veStatisticsService::flush()
{
    std::lock_guard<veCriticalSection> applyGuard(m_applyLock);
    int previous;
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        previous = m_current;
        m_current = 1 - m_current;
    }
    // Only a flush touches the buffer that no longer takes messages, and
    // flushes are serialised by m_applyLock.
    std::vector<std::unique_ptr<veStatsMsgBase>>& batch = m_buffers[previous];
    if (batch.empty())
        return;
    for (std::unique_ptr<veStatsMsgBase>& message : batch) {
        if (m_collector)
            message->apply(*m_collector);
        message.reset();
    }
    batch.clear();
    if (m_collector)
        m_collector->takeSample();
}

void veStatisticsService::run()
{
    qint64 intervalMs = 1000;
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        if (m_collector)
            intervalMs = static_cast<qint64>(m_collector->sampleInterval()) * 1000;
    }
    // Below the wait's "without limit" value.
    const auto waitMs = static_cast<unsigned int>(
        std::clamp<qint64>(intervalMs, 1, static_cast<qint64>(veConcurrencyCreator::Infinite) - 1));

    int signal = 0;
    while (!isStopRequested()) {
        if (m_stopSignal.popFront(signal, waitMs))
            break;
        flush();
    }
    flush();
    // Leave no stale signal behind for a later start.
    while (m_stopSignal.popFront(signal, 0)) {
    }
}
