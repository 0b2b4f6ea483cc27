#pragma once

// Settings of the asynchronous working mode: requests are served on the
// enabler's own worker threads.
class veAsyncSettings
{
public:
    explicit veAsyncSettings(int workerThreadCount) : m_workerThreadCount(workerThreadCount) {}

    int workerThreadCount() const { return m_workerThreadCount; }

private:
    int m_workerThreadCount;
};
