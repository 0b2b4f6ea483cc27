#pragma once

#include "vePHPProcessPoolsMaintainer.h"

#include <QHash>

#include <memory>

class veClock;
class veProcessConnectionFactory;
class veProcessCreator;
class veProcessLauncher;
class veProcessMonitorFactory;
class veProcessPoolCreator;
class veWatchDog;

class vePHPProcessPoolsMaintainerImpl : public vePHPProcessPoolsMaintainer
{
public:
    // How long stop waits for the launcher and for the watchdog.
    static constexpr unsigned int StopWaitMs = 5000;

    // All borrowed.
    vePHPProcessPoolsMaintainerImpl(veProcessPoolCreator& poolCreator, veProcessCreator& processCreator,
                                    veProcessConnectionFactory& connections, veProcessMonitorFactory& monitors,
                                    const veClock& clock);
    ~vePHPProcessPoolsMaintainerImpl() override;

    veConnectionRef getFreeConnection(const QByteArray& mimeType, unsigned int timeoutMs) override;
    bool returnConnection(const QByteArray& mimeType, const veConnectionRef& connection) override;
    // Does nothing: the pools fill their own queues.
    void offerConnection(const QByteArray& mimeType, const veConnectionRef& connection) override;

    bool start(const veConfig& config) override;
    vePHPProcessPool* findPool(const QByteArray& mimeType) override;
    // Wakes every request waiting for a process with none; later requests
    // get none at once. For shutting down while requests are served.
    void closePools() override;
    void stop() override;
    // How long stop waits for each of its threads (tests shorten it).
    void setStopWait(unsigned int ms) { m_stopWaitMs = ms; }
    veLoadBalancer* loadBalancer() override;
    void setLoadBalancer(veLoadBalancer* balancer) override { m_loadBalancerOverride = balancer; }

    veProcessLauncher* launcher() const { return m_launcher.get(); }
    veWatchDog* watchdog() const { return m_watchdog.get(); }

private:
    void postToLauncher(class veProcessLauncherRequest* request);
    // Asks the launcher for one more process when the pool may grow; false
    // when it is at its maximum.
    bool requestProcess(vePHPProcessPool* pool);

    veProcessPoolCreator& m_poolCreator;
    veProcessCreator& m_processCreator;
    veProcessConnectionFactory& m_connections;
    veProcessMonitorFactory& m_monitors;
    const veClock& m_clock;
    // Written only by start and stop, while no request is served.
    QHash<QByteArray, vePHPProcessPool*> m_pools;
    std::unique_ptr<veWatchDog> m_watchdog;
    std::unique_ptr<veProcessLauncher> m_launcher;
    veLoadBalancer* m_loadBalancerOverride = nullptr;
    unsigned int m_stopWaitMs = StopWaitMs;
};
