#pragma once

#include "veStatisticsCollector.h"
#include "veStatsMsgBase.h"

#include "veCriticalSection.h"
#include "veMessageQueueTSBlock.h"
#include "veThread.h"

#include <memory>
#include <vector>

class veConfig;
class veStatsMsgCreator;

// The statistics thread of one Apache child. Any thread posts messages;
// the service thread applies them to the collector once per sampling
// interval and once more when it stops, which is when the report is
// written. Posting only appends to a buffer under a short lock; applying
// works on the other buffer, so posters never wait for the collector.
//
// Start and stop in the enabler:
//   child init:  veStatisticsService::instance().startIfConfigured(config);
//   child exit:  veStatisticsService::instance().stopAndWait(5000);
class veStatisticsService : public veThread
{
public:
    // The service of this process, fed by veStatsMsgCreator::instance();
    // created on first use and never destroyed.
    static veStatisticsService& instance();

    // `creator` stamps the enabler-ended message posted by stopAndWait.
    explicit veStatisticsService(veStatsMsgCreator& creator);
    // Stops the thread if it runs, waiting without limit.
    ~veStatisticsService() override;

    // With statistics configured: sets a collector built from the
    // configuration, starts the thread, enables the creator and posts the
    // enabler-started message. Without: does nothing. False only when the
    // thread could not be started.
    bool startIfConfigured(const veConfig& config);

    // Takes the message; without a collector it is destroyed at once. Null
    // is ignored.
    void post(std::unique_ptr<veStatsMsgBase> message);
    // Replaces (and destroys) the collector.
    void setCollector(std::unique_ptr<veStatisticsCollector> collector);
    bool hasCollector();

    // Raises the stop flag and wakes the thread.
    void stop() override;
    // Posts the enabler-ended message, stops the thread and waits at most
    // timeoutMs for it; its last flush writes the report. True if the
    // thread ended or never ran; false leaves it running.
    bool stopAndWait(unsigned int timeoutMs);

    // Applies everything posted so far, then takes one sample; does nothing
    // when nothing was posted. The service thread calls it every interval.
    void flush();

protected:
    void run() override;

private:
    veStatsMsgCreator& m_creator;
    std::unique_ptr<veStatisticsCollector> m_collector;
    std::vector<std::unique_ptr<veStatsMsgBase>> m_buffers[2];
    int m_current = 0;
    veMessageQueueTSBlock<int> m_stopSignal;
    // Guards the buffers and the collector pointer. Taken after m_applyLock.
    veCriticalSection m_lock;
    // Serialises flushes and collector replacement.
    veCriticalSection m_applyLock;
};
