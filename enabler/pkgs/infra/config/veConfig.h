#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>

#include <memory>

class veAsyncSettings;
class veProcessPoolDescriptor;

// The enabler's settings as read from its configuration file. Owns its pool
// descriptors and asynchronous settings; the process pools keep pointers to
// the descriptors, so a configuration must outlive its pools. Built on one
// thread, then only read, from any thread, without locks.
class veConfig
{
public:
    static constexpr unsigned int DefaultStatisticsSampleInterval = 10;
    // The largest request body sent without its length (chunked, or HTTP/2
    // without Content-Length) that is read whole and passed on.
    static constexpr quint64 DefaultMaxBodyWithoutLength = quint64(16) << 20;

    veConfig();
    ~veConfig();
    veConfig(const veConfig&) = delete;
    veConfig& operator=(const veConfig&) = delete;

    // The server pools by MIME type (exact match). The default pool is not
    // among them. Iteration order is unspecified: sort by key where order
    // shows.
    const QHash<QByteArray, veProcessPoolDescriptor*>& poolDescriptors() const { return m_pools; }
    // The MIME types of the server pools, sorted.
    QList<QByteArray> mimeTypes() const;
    // The pool serving `mimeType`, or null.
    veProcessPoolDescriptor* poolDescriptor(const QByteArray& mimeType) const;
    // Takes ownership; a descriptor already held under the same MIME type is
    // destroyed and replaced.
    void addPoolDescriptor(veProcessPoolDescriptor* descriptor);

    // The log file path as written in the file; empty when not given.
    const QByteArray& logFilePath() const { return m_logFilePath; }
    void setLogFilePath(const QByteArray& path) { m_logFilePath = path; }

    // The slow log of the pools that name none of their own: as written,
    // or, when the file names none, defaultSlowlogPath() of the log file.
    const QByteArray& slowlogFilePath() const { return m_slowlogFilePath; }
    void setSlowlogFilePath(const QByteArray& path) { m_slowlogFilePath = path; }
    // Beside the log file: its name without a ".log" ending, then
    // "-slow.log" ("/var/log/vexo/enabler.log" gives
    // "/var/log/vexo/enabler-slow.log"); empty for an empty path.
    static QByteArray defaultSlowlogPath(const QByteArray& logFilePath);

    // Null means synchronous mode.
    const veAsyncSettings* asyncSettings() const { return m_asyncSettings.get(); }
    // Takes ownership and destroys the previous settings.
    void setAsyncSettings(veAsyncSettings* settings);
    bool isAsynchronous() const { return m_asyncSettings != nullptr; }

    // Statistics are on exactly when the output path is not empty.
    const QByteArray& statisticsOutputPath() const { return m_statisticsOutputPath; }
    void setStatisticsOutputPath(const QByteArray& path) { m_statisticsOutputPath = path; }
    bool isStatisticsEnabled() const { return !m_statisticsOutputPath.isEmpty(); }
    // Seconds between two statistics samples.
    unsigned int statisticsSampleInterval() const { return m_statisticsSampleInterval; }
    void setStatisticsSampleInterval(unsigned int seconds) { m_statisticsSampleInterval = seconds; }

    // In bytes; a larger body of unknown length is answered 413.
    quint64 maxBodyWithoutLength() const { return m_maxBodyWithoutLength; }
    void setMaxBodyWithoutLength(quint64 bytes) { m_maxBodyWithoutLength = bytes; }

private:
    QHash<QByteArray, veProcessPoolDescriptor*> m_pools;
    QByteArray m_logFilePath;
    QByteArray m_slowlogFilePath;
    std::unique_ptr<veAsyncSettings> m_asyncSettings;
    QByteArray m_statisticsOutputPath;
    unsigned int m_statisticsSampleInterval = DefaultStatisticsSampleInterval;
    quint64 m_maxBodyWithoutLength = DefaultMaxBodyWithoutLength;
};
