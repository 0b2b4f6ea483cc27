#pragma once

#include "veProcessStats.h"
#include "veRequestStats.h"
#include "veStatsMsgBase.h"

#include <QByteArray>

#include <map>
#include <optional>

// Accumulates the statistics of one Apache child and appends the report to
// the output file when the enabler ends. The output file is opened for
// appending at construction; each report goes out in a single write(), so
// several children may share one file without mixing their reports. A
// file that cannot be opened is logged as an error; the collector then works
// on but writes nothing.
//
// Not thread-safe: only the statistics service thread applies messages
// (veStatisticsService serialises every access).
class veStatisticsCollector
{
public:
    // A sampling interval of 0 is taken as 1 second.
    veStatisticsCollector(unsigned int sampleIntervalSecs, const QByteArray& outputPath, bool asynchronous);
    ~veStatisticsCollector();
    veStatisticsCollector(const veStatisticsCollector&) = delete;
    veStatisticsCollector& operator=(const veStatisticsCollector&) = delete;

    unsigned int sampleInterval() const { return m_sampleInterval; }
    const QByteArray& outputPath() const { return m_outputPath; }
    bool isAsynchronous() const { return m_asynchronous; }
    // True from a successful open until the report was written.
    bool isOutputOpen() const { return m_fd >= 0; }

    // What the messages do (one operation per message kind).
    void enablerStarted(const veStatsStamp& stamp);
    // Sets the end and running time and appends the report.
    void enablerEnded(const veStatsStamp& stamp);
    void newRequest(const veStatsStamp& stamp, int requestId);
    void requestInQueue(const veStatsStamp& stamp, int requestId);
    void requestInProcess(const veStatsStamp& stamp, int requestId);
    void requestEnded(const veStatsStamp& stamp, int requestId);
    void processStarted(const veStatsStamp& stamp, veStatsProcessSerial serial, int pid);
    // A process keeps its first end; later ends of the same process are
    // ignored.
    void processEnded(const veStatsStamp& stamp, veStatsProcessSerial serial, int status, veStatsProcessEnd how);
    void processRequestStarted(const veStatsStamp& stamp, veStatsProcessSerial serial);
    void processRequestEnded(const veStatsStamp& stamp, veStatsProcessSerial serial);

    // One sample, taken after each batch of messages: in asynchronous mode
    // the requests not yet ended feed the average of pending requests.
    void takeSample();

    // The report as it stands.
    QByteArray report() const;

    unsigned int totalRequests() const { return m_totalRequests; }
    unsigned int completedRequests() const { return m_completedRequests; }
    unsigned int samples() const { return m_samples; }
    const std::map<veStatsProcessSerial, veProcessStats>& processes() const { return m_processes; }
    const std::map<int, veRequestStats>& requests() const { return m_requests; }

private:
    veRequestStats* findRequest(int requestId);
    veProcessStats* findProcess(veStatsProcessSerial serial);
    void writeReport();

    unsigned int m_sampleInterval;
    QByteArray m_outputPath;
    int m_fd = -1;
    bool m_asynchronous;
    QDateTime m_startDateTime;
    std::optional<qint64> m_startMs;
    QDateTime m_endDateTime;
    unsigned int m_runningTimeSecs = 0;
    unsigned int m_totalRequests = 0;
    unsigned int m_completedRequests = 0;
    double m_averageRoundTripMs = 0.0;
    double m_averageTimeToGetServedMs = 0.0;
    double m_averageTimeInProcessingMs = 0.0;
    double m_averageTimeInQueueMs = 0.0;
    std::map<veStatsProcessSerial, veProcessStats> m_processes;
    std::map<int, veRequestStats> m_requests;
    unsigned int m_samples = 0;
    double m_averagePendingRequests = 0.0;
};
