/*
 * Turns time-stamped events into running means and per-process records, and formats them as a text
 * report. A request has a record only while in flight: newRequest creates it, later events find it
 * by id, and requestEnded folds its times into the means and erases it. Process records stay,
 * because the report prints a row for each. enablerEnded comes last, since it writes the report
 * and closes the output.
 */
#include "veStatisticsCollector.h"

#include "veLoggerService.h"

#include <QLocale>
#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// new = (n * old + x) / (n + 1), n being the number of values averaged so far.
double runningMean(double average, unsigned int count, double value)
{
    // The count is the one before this value, so callers raise their counter afterwards. With an
    // average of 10 over 2 values, a new 40 gives (2 * 10 + 40) / 3 = 20.
    return (static_cast<double>(count) * average + value) / (static_cast<double>(count) + 1.0);
}

// A quotient that prints 0.00 instead of inf or nan when nothing was counted.
double ratio(double numerator, double denominator)
{
    return denominator == 0.0 ? 0.0 : numerator / denominator;
}

// Fractions are dropped, so 20500 ms gives 20. An end that is not after the start gives 0 instead
// of a negative difference turned into a huge unsigned number.
unsigned int wholeSeconds(qint64 fromMs, qint64 toMs)
{
    return toMs > fromMs ? static_cast<unsigned int>((toMs - fromMs) / 1000) : 0u;
}

// The conventional text form ("Tue Dec 15 04:11:44 2026"), with English
// names whatever the environment's locale.
QByteArray printable(const QDateTime& dateTime)
{
    // A time that was never set prints as nothing, so a report taken before the end has a blank
    // End Time.
    if (!dateTime.isValid())
        return QByteArray();
    return QLocale::c().toString(dateTime, QStringLiteral("ddd MMM d HH:mm:ss yyyy")).toUtf8();
}

} // namespace

veStatisticsCollector::veStatisticsCollector(unsigned int sampleIntervalSecs, const QByteArray& outputPath,
                                             bool asynchronous)
    : m_sampleInterval(sampleIntervalSecs == 0 ? 1 : sampleIntervalSecs)
    , m_outputPath(outputPath)
    , m_asynchronous(asynchronous)
{
    do {
        // O_CLOEXEC keeps programs started later through exec from inheriting the descriptor.
        m_fd = ::open(m_outputPath.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0) {
        // Saved at once, because the calls made for logging may change errno.
        const int error = errno;
        VE_LOG(VE_LOG_ERROR, "Could not open statistics output file \"%s\": %s (code %d).",
               m_outputPath.constData(), std::strerror(error), error);
    }
}

veStatisticsCollector::~veStatisticsCollector()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void veStatisticsCollector::enablerStarted(const veStatsStamp& stamp)
{
    m_startDateTime = stamp.dateTime;
    m_startMs = stamp.monotonicMs;
}

void veStatisticsCollector::enablerEnded(const veStatsStamp& stamp)
{
    m_endDateTime = stamp.dateTime;
    // Without a recorded start there is nothing to measure from, and the running time stays 0.
    m_runningTimeSecs = m_startMs ? wholeSeconds(*m_startMs, stamp.monotonicMs) : 0u;
    writeReport();
}

void veStatisticsCollector::newRequest(const veStatsStamp& stamp, int requestId)
{
    veRequestStats record;
    record.requestId = requestId;
    record.created = stamp.monotonicMs;
    // An id can be used again once its request has ended. If it comes again earlier, the new
    // record replaces the old one, and the total still grows.
    m_requests[requestId] = record;
    ++m_totalRequests;
}

void veStatisticsCollector::requestInQueue(const veStatsStamp& stamp, int requestId)
{
    if (veRequestStats* record = findRequest(requestId))
        record->queued = stamp.monotonicMs;
}

void veStatisticsCollector::requestInProcess(const veStatsStamp& stamp, int requestId)
{
    if (veRequestStats* record = findRequest(requestId))
        record->processing = stamp.monotonicMs;
}

// Splits the life of a request into its parts. Created at 100, queued at 110, processing from 150
// and ended at 400, it adds 300 to the round trip, 50 to the time to get served, 250 to processing
// and 40 to the queue time. A second end for the same id finds no record and changes nothing.
void veStatisticsCollector::requestEnded(const veStatsStamp& stamp, int requestId)
{
    veRequestStats* record = findRequest(requestId);
    if (!record)
        return;
    record->ended = stamp.monotonicMs;

    const double created = static_cast<double>(record->created);
    const double ended = static_cast<double>(*record->ended);
    // A request that never reached `execute` spent its whole life waiting.
    const double processing = static_cast<double>(record->processing.value_or(*record->ended));
    // A request that was never queued counts as 0 here and so lowers the average queue time.
    const double inQueue = record->queued ? processing - static_cast<double>(*record->queued) : 0.0;

    // The four means share this count, so it may only go up after all of them are updated.
    const unsigned int n = m_completedRequests;
    m_averageRoundTripMs = runningMean(m_averageRoundTripMs, n, ended - created);
    m_averageTimeToGetServedMs = runningMean(m_averageTimeToGetServedMs, n, processing - created);
    m_averageTimeInProcessingMs = runningMean(m_averageTimeInProcessingMs, n, ended - processing);
    m_averageTimeInQueueMs = runningMean(m_averageTimeInQueueMs, n, inQueue);
    ++m_completedRequests;
    // Has to come last, as it destroys what `record` points to.
    m_requests.erase(requestId);
}

void veStatisticsCollector::processStarted(const veStatsStamp& stamp, veStatsProcessSerial serial, int pid)
{
    if (serial == 0)
        return;
    veProcessStats record;
    record.pid = pid;
    record.startDateTime = stamp.dateTime;
    record.startMs = stamp.monotonicMs;
    // Keyed by serial and not by pid, so two processes that were given the same pid one after the
    // other keep separate rows.
    m_processes[serial] = record;
}

void veStatisticsCollector::processEnded(const veStatsStamp& stamp, veStatsProcessSerial serial, int status,
                                         veStatsProcessEnd how)
{
    veProcessStats* record = findProcess(serial);
    // If a later end could overwrite the first, a shutdown message would turn ExitedByItself into
    // AskedToEnd and drop the process from the average time to reach the limit.
    if (!record || record->endMs)
        return;
    record->endDateTime = stamp.dateTime;
    record->endMs = stamp.monotonicMs;
    record->endStatus = status;
    record->endHow = how;
}

void veStatisticsCollector::processRequestStarted(const veStatsStamp& stamp, veStatsProcessSerial serial)
{
    if (veProcessStats* record = findProcess(serial))
        record->currentRequestStartMs = stamp.monotonicMs;
}

void veStatisticsCollector::processRequestEnded(const veStatsStamp& stamp, veStatsProcessSerial serial)
{
    veProcessStats* record = findProcess(serial);
    if (!record)
        return;
    // An end without a start counts as a served request that took 0 ms.
    const qint64 start = record->currentRequestStartMs.value_or(stamp.monotonicMs);
    record->averageRequestTimeMs = runningMean(record->averageRequestTimeMs, record->requestsServed,
                                               static_cast<double>(stamp.monotonicMs - start));
    ++record->requestsServed;
    // Cleared so that another end without a start is not measured from this old one.
    record->currentRequestStartMs.reset();
}

void veStatisticsCollector::takeSample()
{
    if (m_asynchronous) {
        // Cannot go below zero: each completion erases a record that newRequest had counted. With
        // 7 requests created and 4 ended, the sample is 3.
        const unsigned int pending = m_totalRequests - m_completedRequests;
        m_averagePendingRequests = runningMean(m_averagePendingRequests, m_samples, static_cast<double>(pending));
    }
    ++m_samples;
}

QByteArray veStatisticsCollector::report() const
{
    // Every line is followed by an empty one.
    QByteArray text;
    auto line = [&text](const QString& formatted) {
        text += formatted.toUtf8();
        text += '\n';
    };

    // Processes that exited by themselves with status 0 reached their request
    // limit; those the enabler asked to end or that failed did not.
    double limitSeconds = 0.0;
    unsigned int limitCount = 0;
    for (const auto& [serial, process] : m_processes) {
        if (process.endMs && process.endHow == veStatsProcessEnd::ExitedByItself && process.endStatus == 0) {
            // Each lifetime is cut to whole seconds before it is added, so 30000 ms and 20500 ms
            // average to 25.00.
            limitSeconds += wholeSeconds(process.startMs, *process.endMs);
            ++limitCount;
        }
    }
    const auto processCount = static_cast<unsigned int>(m_processes.size());

    line(QString::asprintf("Start Time: %s\n", printable(m_startDateTime).constData()));
    line(QString::asprintf("End Time: %s\n", printable(m_endDateTime).constData()));
    line(QString::asprintf("Running Time: %u seconds\n", m_runningTimeSecs));
    line(QString::asprintf("Total Number of Requests: %u\n", m_totalRequests));
    line(QString::asprintf("Number of Processes Overall: %u\n", processCount));
    // The parameters of ratio are doubles, so the integers are not divided as integers: 3 requests
    // in 2 seconds print 1.50. Requests still in flight are included.
    line(QString::asprintf("Requests per Second: %.2lf\n", ratio(m_totalRequests, m_runningTimeSecs)));
    line(QString::asprintf("Requests per Process: %.2lf\n", ratio(m_totalRequests, processCount)));
    line(QString::asprintf("Average Time for PHP Process to Get MaxRequests: %.2lf seconds\n",
                           ratio(limitSeconds, limitCount)));
    line(QString::asprintf("Average Request Round Trip: %.2lf milliseconds\n", m_averageRoundTripMs));
    line(QString::asprintf("Average Time to Get Served by PHP Process: %.2lf milliseconds\n",
                           m_averageTimeToGetServedMs));
    line(QString::asprintf("Average Time in Processing: %.2lf milliseconds\n", m_averageTimeInProcessingMs));
    if (m_asynchronous) {
        line(QString::asprintf(
            "Number of Requests Pending Processing (Async mode only, sampled every %u sec): %.2lf\n",
            m_sampleInterval, m_averagePendingRequests));
        line(QString::asprintf("Average Time in Queue (Async mode only): %.2lf milliseconds\n",
                               m_averageTimeInQueueMs));
    }
    line(QStringLiteral("Processes:\n----------\n"));
    line(QString::asprintf("%-15s\t%-15s\t%-25s\t%-15s\t%-15s\n", "PID", "Requests Num", "Request ProcessTime",
                           "Running Time", "Start Time"));
    // The map is ordered by serial, so the rows are too. A process that has not ended shows a
    // running time of 0.
    for (const auto& [serial, process] : m_processes) {
        const unsigned int runningSecs = process.endMs ? wholeSeconds(process.startMs, *process.endMs) : 0u;
        line(QString::asprintf("%-15u\t%-15u\t%-25.2lf\t%-15u\t%-15s\n", static_cast<unsigned int>(process.pid),
                               process.requestsServed, process.averageRequestTimeMs, runningSecs,
                               printable(process.startDateTime).constData()));
    }
    return text;
}

// Returns null for an unknown id, which callers must check. The pointer stays valid until that
// record is erased.
veRequestStats* veStatisticsCollector::findRequest(int requestId)
{
    auto found = m_requests.find(requestId);
    if (found == m_requests.end()) {
        VE_LOG(VE_LOG_DEBUG, "Statistics: can not find request with this ID");
        return nullptr;
    }
    return &found->second;
}

// Serial 0 is never stored, so looking it up ends in the log message and null.
veProcessStats* veStatisticsCollector::findProcess(veStatsProcessSerial serial)
{
    auto found = m_processes.find(serial);
    if (found == m_processes.end()) {
        VE_LOG(VE_LOG_DEBUG, "Statistics: can not find process with this ID");
        return nullptr;
    }
    return &found->second;
}

void veStatisticsCollector::writeReport()
{
    // Covers both a failed open and a second enablerEnded, so a collector writes at most one
    // report.
    if (m_fd < 0)
        return;
    // One write on an O_APPEND descriptor lands the whole report at the end
    // of the file in one piece, whatever other children append meanwhile.
    const QByteArray text = report();
    const char* data = text.constData();
    size_t left = static_cast<size_t>(text.size());
    while (left > 0) {
        const ssize_t written = ::write(m_fd, data, left);
        if (written < 0) {
            // Nothing was written in this case, so the same bytes are tried again.
            if (errno == EINTR)
                continue;
            const int error = errno;
            VE_LOG(VE_LOG_ERROR, "Could not write statistics output file \"%s\": %s (code %d).",
                   m_outputPath.constData(), std::strerror(error), error);
            break;
        }
        // Continues after a short write: if 600 of 1000 bytes went out, the next call gets the
        // remaining 400.
        data += written;
        left -= static_cast<size_t>(written);
    }
    ::close(m_fd);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another open file.
    m_fd = -1;
}
