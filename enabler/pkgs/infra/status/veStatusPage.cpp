/*
 * Renders one status snapshot in three forms: compact JSON, Prometheus text metrics and an HTML
 * page that reloads itself. The three public functions only read the snapshot and keep no state
 * between calls, so the forms agree when they are given the same one. Small helpers above them do
 * the formatting and the escaping that each output needs. Throughout, a negative memory or
 * processor time means the value is unknown: JSON writes null, the metrics leave the sample out
 * and the page shows a dash.
 */
#include "veStatusPage.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cmath>

namespace {

// Snapshot strings are raw bytes, while Qt's JSON and HTML functions take QString. Bytes that are
// not valid UTF-8 do not survive the conversion unchanged, so the output stays valid text even if
// a request's URI was not.
QString text(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes);
}

double seconds(double value)
{
    return std::round(value * 1e6) / 1e6;
}

// A value of a Prometheus label: backslash, quote and line feed escaped.
QByteArray label(const QByteArray& value)
{
    // The reserved size is a lower bound, as each escaped character takes two bytes: the three
    // bytes a"b become the four bytes a\"b. A raw quote or line feed would end the label value or
    // the sample line early and spoil the output for the parser.
    QByteArray escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// Fifteen significant digits keep a Unix time readable to fractions of a second: 1700000000.25 is
// printed in full, whereas the default of six digits would give 1.7e+09.
QByteArray number(double value)
{
    return QByteArray::number(value, 'g', 15);
}

// The overloads of number() let the type of a snapshot field choose the format. An argument whose
// type matches none of them exactly can be ambiguous between them, so such a value must be cast by
// the caller. The cast inside picks one fixed overload of QByteArray::number, whatever type the
// platform uses for uint64_t.
QByteArray number(uint64_t value)
{
    return QByteArray::number(static_cast<qulonglong>(value));
}

QByteArray number(int64_t value)
{
    return QByteArray::number(static_cast<qlonglong>(value));
}

QByteArray number(int value)
{
    return QByteArray::number(value);
}

// Builds the Prometheus text format in one growing buffer. Call family() once for a metric and
// then sample() for its values before starting the next family, because the format wants the lines
// of one metric together. Nothing here checks that order or that the names match.
class Metrics
{
public:
    // The help text goes out as it is, so it must not contain a line feed or a backslash; the
    // callers pass literals only.
    void family(const char* name, const char* type, const char* help)
    {
        m_out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
    }
    // Writes one line such as name{pool="a",state="idle"} 3, or name 3 when there are no labels.
    // Label values are escaped here, so callers pass them raw; escaping them beforehand would
    // double the backslashes. The value must already be formatted by number() or be a plain
    // literal.
    void sample(const char* name, const QList<std::pair<const char*, QByteArray>>& labels, const QByteArray& value)
    {
        m_out += name;
        if (!labels.isEmpty()) {
            m_out += '{';
            for (qsizetype i = 0; i < labels.size(); ++i) {
                if (i)
                    m_out += ',';
                m_out += QByteArray(labels[i].first) + "=\"" + label(labels[i].second) + '"';
            }
            m_out += '}';
        }
        m_out += ' ' + value + '\n';
    }
    // Moves the buffer out instead of copying it, so this is the last call to make on the object.
    QByteArray take() { return std::move(m_out); }

private:
    QByteArray m_out;
};

// For text from the snapshot that goes into the page: decoded first, then escaped, so that <, >, &
// and quotes in a URI or script name show as characters instead of acting as markup.
QString escaped(const QByteArray& bytes)
{
    return text(bytes).toHtmlEscaped();
}

// Zero and negative values both give a dash, since here 0 means there was nothing to measure.
// Otherwise 0.0425 gives "42.5 ms" and 1.5 gives "1.50 s". Use processorTime() where 0 is a real
// result.
QString duration(double value)
{
    if (value <= 0)
        return QStringLiteral("–");
    if (value < 1)
        return QString::number(value * 1000, 'f', 1) + QStringLiteral(" ms");
    return QString::number(value, 'f', 2) + QStringLiteral(" s");
}

// Processor time: a short request's may be a few microseconds, or none.
QString processorTime(double value)
{
    // Below a millisecond the value is shown in whole microseconds: 0.00025 gives "250 µs" and 0
    // gives "0 µs". An unknown, negative time has to be sorted out by the caller, as html() does.
    if (value < 0.001)
        return QString::number(std::round(value * 1e6), 'f', 0) + QStringLiteral(" µs");
    if (value < 1)
        return QString::number(value * 1000, 'f', 1) + QStringLiteral(" ms");
    return QString::number(value, 'f', 2) + QStringLiteral(" s");
}

// A negative count means the size is unknown. 1572864 bytes divided by 1048576 gives "1.5 MiB".
QString mebibytes(int64_t bytes)
{
    if (bytes < 0)
        return QStringLiteral("–");
    return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MiB");
}

// Requests per second (bars) and p99 (line) over the last minute.
QString chart(const veStatusPoolInfo& pool)
{
    // The plot area in SVG units; the image is 20 units taller to leave room for the caption below
    // the bars.
    constexpr int Width = 600;
    constexpr int Height = 120;
    // At least 1, so that a minute without requests does not divide by zero when the bars are
    // scaled. perSecond must hold at least one entry, because the result of max_element is
    // dereferenced.
    const uint32_t most = std::max<uint32_t>(1, *std::max_element(pool.perSecond.begin(), pool.perSecond.end()));
    double slowest = 0;
    for (double value : pool.p99PerSliceSeconds)
        slowest = std::max(slowest, value);
    // %1 and %2 each occur twice, and arg() replaces both occurrences, so the size and the viewBox
    // always agree and one unit is one pixel.
    QString svg = QStringLiteral("<svg class=\"chart\" width=\"%1\" height=\"%2\" viewBox=\"0 0 %1 %2\" "
                                 "xmlns=\"http://www.w3.org/2000/svg\" role=\"img\">")
                      .arg(Width)
                      .arg(Height + 20);
    svg += QStringLiteral("<title>requests per second and p99 latency, last minute</title>");
    // The bars share the width evenly: 60 entries would give 10 units each, of which 9 are drawn
    // and 1 is left as a gap.
    const double barWidth = static_cast<double>(Width) / static_cast<double>(pool.perSecond.size());
    for (qsizetype i = 0; i < pool.perSecond.size(); ++i) {
        // Bars are scaled to the busiest second. With a peak of 8, a second with 2 requests is 2 /
        // 8 * 120 = 30 units high and starts at y = 90, because y grows downwards in SVG. The cast
        // to double comes first, as an integer division would flatten nearly all bars to 0.
        const double h = static_cast<double>(pool.perSecond[i]) / most * Height;
        svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"#7aa6d6\"/>")
                   .arg(static_cast<double>(i) * barWidth, 0, 'f', 1)
                   .arg(Height - h, 0, 'f', 1)
                   .arg(std::max(1.0, barWidth - 1), 0, 'f', 1)
                   .arg(h, 0, 'f', 1);
    }
    // Without any latency above 0 there is no line to draw, and the division by slowest below
    // would not be defined.
    if (slowest > 0) {
        QString points;
        // The slices have their own step, since there need not be as many of them as there are
        // bars. Each point sits in the middle of its slice: with 12 slices the step is 50, so the
        // points are at x = 25, 75 and so on. The slowest slice touches the top of the plot.
        const double step = static_cast<double>(Width) / static_cast<double>(pool.p99PerSliceSeconds.size());
        for (qsizetype i = 0; i < pool.p99PerSliceSeconds.size(); ++i)
            points += QStringLiteral("%1,%2 ")
                          .arg((static_cast<double>(i) + 0.5) * step, 0, 'f', 1)
                          .arg(Height - pool.p99PerSliceSeconds[i] / slowest * Height, 0, 'f', 1);
        svg += QStringLiteral("<polyline points=\"%1\" fill=\"none\" stroke=\"#c0392b\" stroke-width=\"2\"/>")
                   .arg(points.trimmed());
    }
    // The bars and the line have separate scales, so the caption gives both peaks; without them
    // the heights could not be read as numbers.
    svg += QStringLiteral("<text x=\"0\" y=\"%1\" font-size=\"12\">bars: requests/s (peak %2) · line: p99 "
                          "(peak %3) · last 60 s</text></svg>")
               .arg(Height + 15)
               .arg(most)
               .arg(duration(slowest).toHtmlEscaped());
    return svg;
}

} // namespace

namespace veStatusPage {

// Copies the snapshot into a JSON tree and prints it without white space. Times are in seconds,
// rounded to microseconds. Fields that may be unknown are still present but null, so a reader
// finds the same keys in each entry and can tell unknown from 0.
QByteArray json(const veStatusSnapshot& snapshot)
{
    QJsonObject root;
    root.insert(QStringLiteral("version"), 1);
    root.insert(QStringLiteral("time"), seconds(snapshot.time));
    QJsonArray children;
    for (int pid : snapshot.childPids)
        children.append(pid);
    root.insert(QStringLiteral("children"), children);

    QJsonArray pools;
    for (const veStatusPoolInfo& pool : snapshot.pools) {
        QJsonArray perSecond;
        // QJsonValue has no constructor for unsigned or platform-dependent integer types, and
        // passing one would be ambiguous. Hence the casts to qint64 here and for the counters
        // below.
        for (uint32_t count : pool.perSecond)
            perSecond.append(static_cast<qint64>(count));
        QJsonArray perSlice;
        for (double value : pool.p99PerSliceSeconds)
            perSlice.append(seconds(value));
        pools.append(QJsonObject{
            {QStringLiteral("mimeType"), text(pool.mimeType)},
            {QStringLiteral("start"), pool.startCount},
            {QStringLiteral("max"), pool.maxCount},
            {QStringLiteral("idleTimeout"), pool.idleTimeout},
            {QStringLiteral("processes"), pool.processes},
            {QStringLiteral("starting"), pool.starting},
            {QStringLiteral("idle"), pool.idle},
            {QStringLiteral("busy"), pool.busy},
            {QStringLiteral("ending"), pool.ending},
            {QStringLiteral("waiting"), pool.waiting},
            {QStringLiteral("maxWaiting"), pool.maxWaiting},
            {QStringLiteral("atMaxWithWaiting"), static_cast<qint64>(pool.atMaxWithWaiting)},
            {QStringLiteral("served"), static_cast<qint64>(pool.served)},
            {QStringLiteral("status503"), static_cast<qint64>(pool.status503)},
            {QStringLiteral("status500"), static_cast<qint64>(pool.status500)},
            {QStringLiteral("slowRequests"), static_cast<qint64>(pool.slowRequests)},
            {QStringLiteral("maxBusy"), pool.maxBusy},
            {QStringLiteral("maxBusyInChild"), pool.maxBusyInChild},
            {QStringLiteral("waited"), static_cast<qint64>(pool.waited)},
            {QStringLiteral("waitedSeconds"), seconds(pool.waitedSeconds)},
            {QStringLiteral("lastMinute"),
             QJsonObject{{QStringLiteral("requests"), static_cast<qint64>(pool.lastMinuteRequests)},
                         {QStringLiteral("p50"), seconds(pool.p50Seconds)},
                         {QStringLiteral("p99"), seconds(pool.p99Seconds)},
                         {QStringLiteral("perSecond"), perSecond},
                         {QStringLiteral("p99PerSlice"), perSlice},
                         {QStringLiteral("waited"), static_cast<qint64>(pool.lastMinuteWaited)},
                         {QStringLiteral("waitP50"), seconds(pool.waitP50Seconds)},
                         {QStringLiteral("waitP99"), seconds(pool.waitP99Seconds)}}},
        });
    }
    root.insert(QStringLiteral("pools"), pools);

    // Processes form one flat list beside the pools instead of being nested in them; a reader
    // joins the two by matching "pool" with a pool's "mimeType".
    QJsonArray processes;
    for (const veStatusProcessInfo& process : snapshot.processes) {
        // The sign of the user time decides for both modes: when it is negative, the system time
        // is not looked at and all three processor fields become null.
        const bool cpuKnown = process.lastUserCpuSeconds >= 0;
        // Summed before rounding, so lastCpu can differ by a microsecond from the sum of the two
        // parts: twice 0.0000014 gives 0.000003, while the parts are printed as 0.000001 each.
        // When the times are unknown the sum is meaningless and is not used.
        const double cpu = process.lastUserCpuSeconds + process.lastSystemCpuSeconds;
        processes.append(QJsonObject{
            {QStringLiteral("child"), process.childPid},
            {QStringLiteral("pool"), text(process.pool)},
            {QStringLiteral("pid"), process.pid},
            {QStringLiteral("state"), text(process.state)},
            {QStringLiteral("started"), seconds(process.startedAt)},
            {QStringLiteral("requests"), static_cast<qint64>(process.requests)},
            {QStringLiteral("residentBytes"),
             process.residentBytes < 0 ? QJsonValue() : QJsonValue(static_cast<qint64>(process.residentBytes))},
            {QStringLiteral("script"), text(process.script)},
            {QStringLiteral("uri"), text(process.uri)},
            {QStringLiteral("client"), text(process.client)},
            {QStringLiteral("busyFor"), seconds(process.busyForSeconds)},
            {QStringLiteral("lastDuration"), seconds(process.lastDurationSeconds)},
            {QStringLiteral("duration"), seconds(process.durationSeconds)},
            {QStringLiteral("lastCpu"), cpuKnown ? QJsonValue(seconds(cpu)) : QJsonValue()},
            {QStringLiteral("lastCpuUser"), cpuKnown ? QJsonValue(seconds(process.lastUserCpuSeconds)) : QJsonValue()},
            {QStringLiteral("lastCpuSystem"),
             cpuKnown ? QJsonValue(seconds(process.lastSystemCpuSeconds)) : QJsonValue()},
            {QStringLiteral("lastPeakMemoryBytes"), process.lastPeakMemoryBytes < 0
                                                        ? QJsonValue()
                                                        : QJsonValue(static_cast<qint64>(process.lastPeakMemoryBytes))},
        });
    }
    root.insert(QStringLiteral("processes"), processes);

    QJsonArray templates;
    for (const veStatusTemplateInfo& warm : snapshot.templates) {
        // A template entry can exist without a running process. Its pid is then not above 0, and
        // the start time is written as null, as it would belong to no process.
        templates.append(QJsonObject{
            {QStringLiteral("child"), warm.childPid},
            {QStringLiteral("pool"), text(warm.pool)},
            {QStringLiteral("pid"), warm.pid},
            {QStringLiteral("state"), text(warm.state)},
            {QStringLiteral("started"), warm.pid > 0 ? QJsonValue(seconds(warm.startedAt)) : QJsonValue()},
            {QStringLiteral("residentBytes"),
             warm.residentBytes < 0 ? QJsonValue() : QJsonValue(static_cast<qint64>(warm.residentBytes))},
        });
    }
    root.insert(QStringLiteral("templates"), templates);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// Prints the snapshot family by family. This is why the pools and processes are walked again for
// each metric rather than once with all their metrics: the samples of one name have to stay
// together under their heading. A family without samples still gets its heading.
QByteArray metrics(const veStatusSnapshot& snapshot)
{
    Metrics out;
    using Labels = QList<std::pair<const char*, QByteArray>>;
    // A family with one sample per pool, labelled by the pool alone.
    const auto perPool = [&](const char* name, const char* type, const char* help, auto value) {
        // The return type of the value function chooses the number() overload, so counters stay
        // exact integers and only real seconds go through the double format.
        out.family(name, type, help);
        for (const veStatusPoolInfo& pool : snapshot.pools)
            out.sample(name, Labels{{"pool", pool.mimeType}}, number(value(pool)));
    };

    out.family("vexo_enabler_children", "gauge", "Server children that publish their pools.");
    // The cast picks the int overload; the type of size() need not match any of them exactly.
    out.sample("vexo_enabler_children", {}, number(static_cast<int>(snapshot.childPids.size())));

    out.family("vexo_enabler_pool_processes", "gauge", "PHP processes of the pool by state, over all children.");
    for (const veStatusPoolInfo& pool : snapshot.pools) {
        // One sample per state, also when its count is 0, so no series disappears while a state is
        // empty and the four can be summed.
        for (const auto& [state, count] : {std::pair{"starting", pool.starting}, std::pair{"idle", pool.idle},
                                           std::pair{"busy", pool.busy}, std::pair{"ending", pool.ending}})
            out.sample("vexo_enabler_pool_processes", Labels{{"pool", pool.mimeType}, {"state", state}},
                       number(count));
    }
    perPool("vexo_enabler_pool_max_processes", "gauge",
            "Most PHP processes of the pool in one child.",
            [](const veStatusPoolInfo& pool) { return pool.maxCount; });
    perPool("vexo_enabler_pool_waiting_requests", "gauge",
            "Requests waiting for a free PHP process.",
            [](const veStatusPoolInfo& pool) { return pool.waiting; });
    perPool("vexo_enabler_pool_max_waiting_requests", "gauge",
            "Most requests that ever waited at once in one child.",
            [](const veStatusPoolInfo& pool) { return pool.maxWaiting; });
    perPool("vexo_enabler_pool_max_reached_total", "counter",
            "Requests that had to wait while the pool was at its maximum.",
            [](const veStatusPoolInfo& pool) { return pool.atMaxWithWaiting; });
    out.family("vexo_enabler_pool_requests_total", "counter", "Requests served by the pool, by outcome.");
    for (const veStatusPoolInfo& pool : snapshot.pools) {
        // The counters are unsigned, so the subtraction is limited to what was served. With 10
        // served, 3 answered 503 and 2 answered 500 the rest is 5; with 4 served and 5 errors it
        // is 0 instead of a huge wrapped number.
        const uint64_t other = pool.served - std::min(pool.served, pool.status503 + pool.status500);
        out.sample("vexo_enabler_pool_requests_total", Labels{{"pool", pool.mimeType}, {"status", "503"}},
                   number(pool.status503));
        out.sample("vexo_enabler_pool_requests_total", Labels{{"pool", pool.mimeType}, {"status", "500"}},
                   number(pool.status500));
        out.sample("vexo_enabler_pool_requests_total", Labels{{"pool", pool.mimeType}, {"status", "other"}},
                   number(other));
    }
    perPool("vexo_enabler_pool_slow_requests_total", "counter",
            "Requests of the pool that ran longer than its slowlogTimeout.",
            [](const veStatusPoolInfo& pool) { return pool.slowRequests; });
    perPool("vexo_enabler_pool_max_busy_processes", "gauge",
            "Sum over the children of the most PHP processes busy at once in each: an upper bound of the most "
               "busy at once in all.",
            [](const veStatusPoolInfo& pool) { return pool.maxBusy; });
    perPool("vexo_enabler_pool_max_busy_processes_in_child", "gauge",
            "Most PHP processes of the pool busy at once in one child.",
            [](const veStatusPoolInfo& pool) { return pool.maxBusyInChild; });
    perPool("vexo_enabler_pool_waited_requests_total", "counter",
            "Requests that found no free PHP process and waited for one.",
            [](const veStatusPoolInfo& pool) { return pool.waited; });
    perPool("vexo_enabler_pool_waited_seconds_total", "counter",
            "Time requests spent waiting for a free PHP process, summed.",
            [](const veStatusPoolInfo& pool) { return pool.waitedSeconds; });
    // Two quantiles share the family and differ in their label. They are gauges because the window
    // slides: a value may fall again once slow waits are more than a minute old.
    out.family("vexo_enabler_pool_wait_seconds", "gauge",
               "Quantiles of the waits for a free PHP process over the last minute (0 without waits).");
    for (const veStatusPoolInfo& pool : snapshot.pools) {
        out.sample("vexo_enabler_pool_wait_seconds", Labels{{"pool", pool.mimeType}, {"quantile", "0.5"}},
                   number(pool.waitP50Seconds));
        out.sample("vexo_enabler_pool_wait_seconds", Labels{{"pool", pool.mimeType}, {"quantile", "0.99"}},
                   number(pool.waitP99Seconds));
    }
    out.family("vexo_enabler_pool_latency_seconds", "gauge",
               "Latency quantiles of the pool's requests over the last minute.");
    for (const veStatusPoolInfo& pool : snapshot.pools) {
        out.sample("vexo_enabler_pool_latency_seconds", Labels{{"pool", pool.mimeType}, {"quantile", "0.5"}},
                   number(pool.p50Seconds));
        out.sample("vexo_enabler_pool_latency_seconds", Labels{{"pool", pool.mimeType}, {"quantile", "0.99"}},
                   number(pool.p99Seconds));
    }

    // The labels shared by the process families below, so that their series can be joined on pool,
    // child and pid. The lambda returns a new list on each call, so a caller can append its own
    // labels without affecting the others.
    auto processLabels = [](const veStatusProcessInfo& process) {
        return Labels{{"pool", process.pool}, {"child", number(process.childPid)}, {"pid", number(process.pid)}};
    };
    out.family("vexo_enabler_pool_template_state", "gauge",
               "1 for the state of the pool's template process in each child (pid 0: none now).");
    // The state is in a label and the value is constantly 1. When the state changes, the series
    // with the old label is no longer printed and one with the new label takes its place; a query
    // counts the series of a state to get the number of templates in it.
    for (const veStatusTemplateInfo& warm : snapshot.templates)
        out.sample("vexo_enabler_pool_template_state",
                   Labels{{"pool", warm.pool}, {"child", number(warm.childPid)}, {"pid", number(warm.pid)},
                          {"state", warm.state}},
                   "1");

    out.family("vexo_enabler_process_state", "gauge", "1 for the state each PHP process is in.");
    for (const veStatusProcessInfo& process : snapshot.processes) {
        Labels labels = processLabels(process);
        labels.append({"state", process.state});
        out.sample("vexo_enabler_process_state", labels, "1");
    }
    out.family("vexo_enabler_process_requests_total", "counter", "Requests the PHP process was handed.");
    for (const veStatusProcessInfo& process : snapshot.processes)
        out.sample("vexo_enabler_process_requests_total", processLabels(process), number(process.requests));
    out.family("vexo_enabler_process_start_time_seconds", "gauge", "When the PHP process started (Unix time).");
    for (const veStatusProcessInfo& process : snapshot.processes)
        out.sample("vexo_enabler_process_start_time_seconds", processLabels(process), number(process.startedAt));
    out.family("vexo_enabler_process_resident_memory_bytes", "gauge", "Resident memory of the PHP process.");
    // An unknown size gives no sample at all. A negative number or a 0 would look like a
    // measurement and distort sums over the processes.
    for (const veStatusProcessInfo& process : snapshot.processes) {
        if (process.residentBytes >= 0)
            out.sample("vexo_enabler_process_resident_memory_bytes", processLabels(process),
                       number(process.residentBytes));
    }
    out.family("vexo_enabler_process_current_request_seconds", "gauge",
               "How long the PHP process has been serving its current request (0 when idle; the labels name the "
               "last request then).");
    for (const veStatusProcessInfo& process : snapshot.processes) {
        // Of the process families only this one carries the script, URI and client. They change
        // from request to request, and in the other families they would break up the series of a
        // single process.
        Labels labels = processLabels(process);
        labels.append({"script", process.script});
        labels.append({"uri", process.uri});
        labels.append({"client", process.client});
        out.sample("vexo_enabler_process_current_request_seconds", labels, number(process.busyForSeconds));
    }
    out.family("vexo_enabler_process_last_request_seconds", "gauge",
               "Duration of the PHP process's last finished request.");
    for (const veStatusProcessInfo& process : snapshot.processes)
        out.sample("vexo_enabler_process_last_request_seconds", processLabels(process),
                   number(process.lastDurationSeconds));
    out.family("vexo_enabler_process_last_request_cpu_seconds", "gauge",
               "Processor time of the PHP process's last finished request, by mode (user, system).");
    for (const veStatusProcessInfo& process : snapshot.processes) {
        // As in the JSON, a negative user time means that neither mode is known.
        if (process.lastUserCpuSeconds < 0)
            continue;
        for (const auto& [mode, value] : {std::pair{"user", process.lastUserCpuSeconds},
                                          std::pair{"system", process.lastSystemCpuSeconds}}) {
            // Built anew for each mode; appending to one shared list would leave the "user" label
            // on the "system" sample.
            Labels labels = processLabels(process);
            labels.append({"mode", QByteArray(mode)});
            out.sample("vexo_enabler_process_last_request_cpu_seconds", labels, number(value));
        }
    }
    out.family("vexo_enabler_process_last_request_peak_memory_bytes", "gauge",
               "Peak memory the PHP engine used during the process's last finished request.");
    for (const veStatusProcessInfo& process : snapshot.processes) {
        // Left out when unknown, for the same reason as the resident memory.
        if (process.lastPeakMemoryBytes >= 0)
            out.sample("vexo_enabler_process_last_request_peak_memory_bytes", processLabels(process),
                       number(process.lastPeakMemoryBytes));
    }
    return out.take();
}

// Builds the whole page as one string, with a section per pool that holds the summary tables, the
// chart, the processes and, if there are any, the templates. The styles are inline and the chart
// is embedded SVG, so the page needs no further request to be displayed.
QByteArray html(const veStatusSnapshot& snapshot)
{
    QString page = QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"refresh\" content=\"5\"><title>Vexo Enabler status</title><style>"
        "body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse;margin:.5em 0 1.5em}"
        "th,td{border:1px solid #ccc;padding:.2em .6em;text-align:right}th{background:#eee}"
        "td.text{text-align:left}td.path{overflow-wrap:anywhere}p.note{font-size:smaller;color:#555}div.summary{display:flex;flex-wrap:wrap;"
        "gap:0 1.5em}div.summary table{margin-bottom:0}caption{text-align:left;font-weight:bold}"
        "table.processes{font-size:smaller}</style></head><body>\n");
    // The snapshot time is in seconds with a fraction, while Qt wants whole milliseconds:
    // 1700000000.25 becomes 1700000000250. Times are shown in UTC, so the page does not depend on
    // the time zone of the server. The links keep the path and change only the query string.
    page += QStringLiteral("<h1>Vexo Enabler status</h1><p>%1 · %2 server children · refreshed every 5 s · "
                           "<a href=\"?json\">JSON</a> · <a href=\"?metrics\">metrics</a></p>\n")
                .arg(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(snapshot.time * 1000)).toUTC().toString(
                    Qt::ISODate))
                .arg(snapshot.childPids.size());
    for (const veStatusPoolInfo& pool : snapshot.pools) {
        page += QStringLiteral("<section class=\"pool\"><h2>Pool %1</h2>\n").arg(escaped(pool.mimeType));
        using Row = QList<std::pair<QString, QString>>;
        // Each table is a caption with heading and value pairs. To add a column, add a pair here;
        // the loop below writes both rows from the same list, so a heading cannot drift away from
        // its value.
        const QList<std::pair<QString, Row>> summary{
            {QStringLiteral("processes"),
             Row{{QStringLiteral("all"), QString::number(pool.processes)},
                 {QStringLiteral("starting"), QString::number(pool.starting)},
                 {QStringLiteral("idle"), QString::number(pool.idle)},
                 {QStringLiteral("busy"), QString::number(pool.busy)},
                 {QStringLiteral("most busy*"), QString::number(pool.maxBusy)},
                 {QStringLiteral("ending"), QString::number(pool.ending)}}},
            {QStringLiteral("waits for a free process"),
             Row{{QStringLiteral("now"), QString::number(pool.waiting)},
                 {QStringLiteral("most at once"), QString::number(pool.maxWaiting)},
                 {QStringLiteral("at maximum"), QString::number(pool.atMaxWithWaiting)},
                 {QStringLiteral("all"), QString::number(pool.waited)},
                 {QStringLiteral("p50 (1 min)"), duration(pool.waitP50Seconds)},
                 {QStringLiteral("p99 (1 min)"), duration(pool.waitP99Seconds)}}},
            {QStringLiteral("requests"),
             Row{{QStringLiteral("served"), QString::number(pool.served)},
                 {QStringLiteral("slow"), QString::number(pool.slowRequests)},
                 {QStringLiteral("503"), QString::number(pool.status503)},
                 {QStringLiteral("500"), QString::number(pool.status500)},
                 {QStringLiteral("p50 (1 min)"), duration(pool.p50Seconds)},
                 {QStringLiteral("p99 (1 min)"), duration(pool.p99Seconds)}}},
        };
        page += QStringLiteral("<div class=\"summary\">");
        for (const auto& [caption, row] : summary) {
            page += QStringLiteral("<table class=\"pool-summary\"><caption>%1</caption><tr>").arg(caption);
            // Two passes over the same pairs, first the headings and then the values, because HTML
            // tables are written row by row.
            for (const auto& [heading, value] : row)
                page += QStringLiteral("<th>%1</th>").arg(heading.toHtmlEscaped());
            page += QStringLiteral("</tr><tr>");
            for (const auto& [heading, value] : row)
                page += QStringLiteral("<td>%1</td>").arg(value.toHtmlEscaped());
            page += QStringLiteral("</tr></table>");
        }
        // An example of why the sum is only an upper bound: if one child had 4 busy in the morning
        // and another 3 in the evening, it shows 7 although no more than 4 may ever have been busy
        // together.
        page += QStringLiteral("</div>\n<p class=\"note\">* the sum of each server child's most busy at once "
                               "(%1 at most in one child): an upper bound, as the children's peaks need not have "
                               "come together.</p>\n")
                    .arg(pool.maxBusyInChild);
        page += chart(pool);
        page += QStringLiteral("<table class=\"processes\"><tr><th>child</th><th>pid</th><th>state</th>"
                               "<th>started</th><th>requests</th><th>memory</th><th>request</th><th>script</th>"
                               "<th>client</th><th>duration</th><th>CPU (last)</th><th>peak (last)</th>"
                               "</tr>\n");
        // The process list covers all pools, so it is searched once per pool. Processes appear in
        // the order of the snapshot, and one whose pool is not in snapshot.pools does not appear
        // on the page, though JSON and metrics still list it.
        for (const veStatusProcessInfo& process : snapshot.processes) {
            if (process.pool != pool.mimeType)
                continue;
            page += QStringLiteral("<tr><td>%1</td><td>%2</td><td class=\"text\">%3</td><td>%4</td><td>%5</td>")
                        .arg(process.childPid)
                        .arg(process.pid)
                        .arg(escaped(process.state))
                        .arg(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(process.startedAt * 1000))
                                 .toUTC()
                                 .toString(QStringLiteral("HH:mm:ss")))
                        .arg(process.requests);
            // The arguments go into one arg() call on purpose: it replaces the placeholders in a
            // single pass. With chained calls, a sequence like %20 in a URI would be taken for a
            // placeholder by the next call.
            page += QStringLiteral("<td>%1</td><td class=\"text path\">%2</td><td class=\"text path\">%3</td>"
                                   "<td class=\"text\">%4</td>")
                        .arg(mebibytes(process.residentBytes), escaped(process.uri), escaped(process.script),
                             escaped(process.client));
            // The sign is tested here because processorTime() would print an unknown time as a
            // negative number of microseconds. The peak memory needs no test, as mebibytes() turns
            // a negative value into a dash itself.
            page += QStringLiteral("<td>%1</td><td>%2</td><td>%3</td></tr>\n")
                        .arg(duration(process.durationSeconds),
                             process.lastUserCpuSeconds < 0
                                 ? QStringLiteral("–")
                                 : processorTime(process.lastUserCpuSeconds + process.lastSystemCpuSeconds),
                             mebibytes(process.lastPeakMemoryBytes));
        }
        page += QStringLiteral("</table>\n");
        // The table is opened at the first template that belongs to this pool, so a pool without
        // templates gets no empty table with only a heading.
        bool anyTemplate = false;
        for (const veStatusTemplateInfo& warm : snapshot.templates) {
            if (warm.pool != pool.mimeType)
                continue;
            if (!anyTemplate)
                page += QStringLiteral("<table class=\"templates\"><tr><th>child</th><th>template pid</th>"
                                       "<th>state</th><th>started</th><th>memory</th></tr>\n");
            anyTemplate = true;
            // A template without a running process keeps its row, so its state stays visible; the
            // pid and start time are dashes then, as 0 would read as a real pid and as midnight.
            page += QStringLiteral("<tr><td>%1</td><td>%2</td><td class=\"text\">%3</td><td>%4</td><td>%5</td></tr>\n")
                        .arg(warm.childPid)
                        .arg(warm.pid > 0 ? QString::number(warm.pid) : QStringLiteral("–"))
                        .arg(escaped(warm.state))
                        .arg(warm.pid > 0 ? QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(warm.startedAt * 1000))
                                                .toUTC()
                                                .toString(QStringLiteral("HH:mm:ss"))
                                          : QStringLiteral("–"))
                        .arg(mebibytes(warm.residentBytes));
        }
        // Closes the table only if the loop opened it, otherwise the markup would have an end tag
        // without a start.
        if (anyTemplate)
            page += QStringLiteral("</table>\n");
        page += QStringLiteral("</section>\n");
    }
    page += QStringLiteral("</body></html>\n");
    // The encoding has to match the charset declared in the head, or the dashes, dots and µ signs
    // would be shown wrongly.
    return page.toUtf8();
}

} // namespace veStatusPage
