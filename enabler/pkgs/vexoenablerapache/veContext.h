#pragma once

#include <QByteArray>

#include <memory>

class veApacheServerAdapter;
class veConfig;
class vePHPProcessPoolsMaintainer;
class veProcessPoolCreator;
class veRequestCreator;
class vePlatformToolkit;
class veWorkerThreadPool;

// Everything the enabler builds in one server process, from the parsed
// configuration to the adapter that requests come through. Built by
// initialise at child start and taken down by shutdown at child exit.
class veContext
{
public:
    // `defaultIpcDirectory`: the socket directory of pools that name none.
    explicit veContext(const QByteArray& defaultIpcDirectory);
    ~veContext();
    veContext(const veContext&) = delete;
    veContext& operator=(const veContext&) = delete;

    // Starts the logger, the statistics, the worker threads (asynchronous
    // mode) and the process pools, then makes the adapter. On failure the
    // reason is logged (or, before the logger runs, written to `errorText`)
    // and false returned; shutdown still has to be called.
    bool initialise(std::unique_ptr<veConfig> config, QByteArray& errorText);
    // Asks the PHP processes to end, stops every thread and releases
    // everything, waiting at most about 5 s per thread.
    void shutdown();
    // Asks every PHP process to end now and returns at once; requests still
    // running on them fail. Safe while requests are being served.
    void askPhpProcessesToEnd();

    const veConfig* config() const { return m_config.get(); }
    veWorkerThreadPool* workerThreadPool() const { return m_workerThreadPool.get(); }
    veRequestCreator* requestCreator() const { return m_requestCreator; }
    bool isAsynchronous() const;

private:
    // Outlives everything below, which borrows its parts.
    std::unique_ptr<vePlatformToolkit> m_platform;
    std::unique_ptr<veProcessPoolCreator> m_processPoolCreator;
    std::unique_ptr<vePHPProcessPoolsMaintainer> m_maintainer;
    std::unique_ptr<veConfig> m_config;
    std::unique_ptr<veWorkerThreadPool> m_workerThreadPool;
    std::unique_ptr<veApacheServerAdapter> m_adapter;
    veRequestCreator* m_requestCreator = nullptr;
    bool m_loggerStarted = false;
    bool m_statisticsStarted = false;
};
