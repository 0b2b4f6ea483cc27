/*
 * Turns the counters that the children keep in a status table into one plain snapshot. The read
 * walks the living children, merges pools with the same MIME type into running sums, and then adds
 * each child's processes to the pool they belong to. Percentiles are computed last, from the
 * merged histograms, because those of separate children can't be combined afterwards. Nothing here
 * locks or writes the table, so figures read one after another may come from slightly different
 * moments.
 */
#include "veStatusSnapshot.h"

#include "veStatusTable.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <unistd.h>

using namespace veStatus;

namespace {
// Used where a counter stands alone and needs no order relative to other fields; the two pid loads
// that decide whether an entry is used take acquire instead.
constexpr auto Relaxed = std::memory_order_relaxed;

using Histogram = std::array<uint64_t, SlicedHistogram::Bins>;

uint64_t countOf(const Histogram& histogram)
{
    uint64_t total = 0;
    for (uint64_t count : histogram)
        total += count;
    return total;
}

// Walks the bins from the fastest up until enough requests are covered, so the result is the value
// of a bin, not a measured time. An empty histogram gives 0, which a caller can tell from a real
// latency only by the count.
double percentileSeconds(const Histogram& histogram, double quantile)
{
    const uint64_t total = countOf(histogram);
    if (total == 0)
        return 0;
    // The smallest latency that at least `quantile` of the requests took
    // no longer than.
    const auto rank = static_cast<uint64_t>(quantile * static_cast<double>(total) + 0.999999);
    // Adding 0.999999 before the cast rounds up: for 10 requests, 0.99 gives 10.899999 and so rank
    // 10, while 0.5 gives 5.999999 and rank 5. With one request the rank is 1, so empty leading
    // bins never match.
    uint64_t seen = 0;
    for (int bin = 0; bin < SlicedHistogram::Bins; ++bin) {
        seen += histogram[static_cast<size_t>(bin)];
        if (seen >= rank)
            return SlicedHistogram::binValueUs(bin) / 1e6;
    }
    return SlicedHistogram::binValueUs(SlicedHistogram::Bins - 1) / 1e6;
}

// Adds the slices of the last minute that ends in `slice` (the current one
// included): into `perSlice`, oldest first, when given, and into `minute`.
void addLastMinute(const SlicedHistogram& histogram, int64_t slice, Histogram& minute,
                   std::array<Histogram, SlicedHistogram::Slices>* perSlice)
{
    for (int i = 0; i < SlicedHistogram::Slices; ++i) {
        // The buckets form a ring indexed by slice number. With 12 slices and current slice 1000,
        // wanted runs from 989 (bucket 5) to 1000 (bucket 4).
        const int64_t wanted = slice - SlicedHistogram::Slices + 1 + i;
        const int bucket = static_cast<int>(wanted % SlicedHistogram::Slices);
        // A different stamp means the bucket still holds another round of the ring; counting it
        // would mix old requests into this minute.
        if (histogram.sliceStamp[bucket].load(Relaxed) != wanted)
            continue;
        for (int bin = 0; bin < SlicedHistogram::Bins; ++bin) {
            const uint32_t count = histogram.bins[bucket][bin].load(Relaxed);
            if (perSlice)
                (*perSlice)[static_cast<size_t>(i)][static_cast<size_t>(bin)] += count;
            minute[static_cast<size_t>(bin)] += count;
        }
    }
}


// Signal 0 delivers nothing and only checks that the process exists; EPERM means it exists but
// belongs to someone else. The test for pid > 0 must come first, since kill takes 0 and negative
// values as process groups.
bool processLives(int pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Running totals of one MIME type over the living children. The histograms start at zero and stay
// out of the snapshot; only counts and percentiles drawn from them are copied into info.
struct PoolSum
{
    veStatusPoolInfo info;
    Histogram minute{};
    std::array<Histogram, SlicedHistogram::Slices> slices{};
    Histogram waits{};
};
} // namespace

// Takes the second field of statm, which counts pages, times the page size: 2500 pages of 4096
// bytes give 10240000. Returns -1 when the file can't be opened or parsed.
int64_t veStatusSnapshot::residentBytes(int pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/statm", pid);
    FILE* file = std::fopen(path, "re");
    if (!file)
        return -1;
    long long size = 0;
    long long resident = 0;
    const int fields = std::fscanf(file, "%lld %lld", &size, &resident);
    std::fclose(file);
    if (fields != 2)
        return -1;
    return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

// nowUs must be on the same clock as the table's stamps, because the windows are selected by
// comparing the two.
veStatusSnapshot veStatusSnapshot::read(const veStatusTable& table, int64_t nowUs)
{
    veStatusSnapshot snapshot;
    snapshot.time = static_cast<double>(nowUs) / 1e6;
    const Geometry& geometry = table.geometry();
    const int64_t second = nowUs / 1000000;
    const int64_t slice = second / SlicedHistogram::SliceSeconds;
    QList<PoolSum> sums;

    for (int c = 0; c < geometry.children; ++c) {
        const ChildHeader* header = table.child(c);
        const int childPid = header->pid.load(std::memory_order_acquire);
        // A dead child is left out with all its counters, so totals such as served can fall
        // between two snapshots.
        if (childPid <= 0 || !processLives(childPid))
            continue;
        snapshot.childPids.append(childPid);
        const int poolCount = std::min(header->poolCount.load(Relaxed), geometry.pools);
        // Maps this child's pool number to an index in sums, as children may list their pools in
        // different orders. It holds indexes, not pointers, because a later append can move the
        // elements.
        QList<int> sumOfPool;
        for (int p = 0; p < poolCount; ++p) {
            const PoolSlot* slot = table.pool(c, p);
            const QByteArray type = slot->mimeType.load();
            qsizetype index = 0;
            while (index < sums.size() && sums[index].info.mimeType != type)
                ++index;
            if (index == sums.size()) {
                sums.append(PoolSum{});
                sums.last().info.mimeType = type;
                sums.last().info.perSecond.fill(0, Window::Seconds);
            }
            sumOfPool.append(static_cast<int>(index));
            PoolSum& sum = sums[index];
            veStatusPoolInfo& info = sum.info;
            // These three settings are not summed: the last child read wins.
            info.startCount = slot->startCount.load(Relaxed);
            info.maxCount = slot->maxCount.load(Relaxed);
            info.idleTimeout = slot->idleTimeout.load(Relaxed);
            info.waiting += std::max(0, slot->waiting.load(Relaxed));
            info.maxWaiting = std::max(info.maxWaiting, slot->maxWaiting.load(Relaxed));
            info.atMaxWithWaiting += slot->atMaxWithWaiting.load(Relaxed);
            info.served += slot->served.load(Relaxed);
            info.status503 += slot->status503.load(Relaxed);
            info.status500 += slot->status500.load(Relaxed);
            info.slowRequests += slot->slowRequests.load(Relaxed);
            const int mostBusy = std::max(0, slot->maxBusy.load(Relaxed));
            // With peaks of 3 and 5 in two children, maxBusy becomes 8 and maxBusyInChild 5.
            info.maxBusy += mostBusy;
            info.maxBusyInChild = std::max(info.maxBusyInChild, mostBusy);
            info.waited += slot->waited.load(Relaxed);
            info.waitedSeconds += static_cast<double>(slot->waitedUs.load(Relaxed)) / 1e6;
            addLastMinute(slot->waits, slice, sum.waits, nullptr);
            const auto templateState = static_cast<TemplateState>(slot->templateState.load(Relaxed));
            if (templateState != TemplateState::None) {
                veStatusTemplateInfo warm;
                warm.childPid = childPid;
                warm.pool = type;
                warm.pid = std::max(0, slot->templatePid.load(Relaxed));
                warm.state = templateStateName(templateState);
                // A template that has a state but no pid yet is still listed, without start time
                // or memory.
                if (warm.pid > 0) {
                    warm.startedAt = static_cast<double>(slot->templateStartedUs.load(Relaxed)) / 1e6;
                    warm.residentBytes = residentBytes(warm.pid);
                }
                snapshot.templates.append(warm);
            }
            const Window& window = slot->window;
            // The last 60 whole seconds; the current one is still filling.
            for (int i = 0; i < Window::Seconds; ++i) {
                // At second 1000 this covers 940 to 999, unlike the latency slices, which include
                // the one still filling.
                const int64_t wanted = second - Window::Seconds + i;
                const int bucket = static_cast<int>(wanted % Window::Seconds);
                if (window.secondStamp[bucket].load(Relaxed) == wanted)
                    info.perSecond[i] += window.perSecond[bucket].load(Relaxed);
            }
            addLastMinute(window.latency, slice, sum.minute, &sum.slices);
        }

        // The count is capped by the geometry so that a slot outside the table is never asked for.
        for (int s = 0; s < std::min(header->processCount.load(Relaxed), geometry.processes); ++s) {
            const ProcessSlot* slot = table.process(c, s);
            const int pid = slot->phpPid.load(std::memory_order_acquire);
            const auto state = static_cast<ProcessState>(slot->state.load(Relaxed));
            if (pid <= 0 || state == ProcessState::Free)
                continue;
            const int64_t resident = residentBytes(pid);
            // Killed and not yet noticed by its owner: gone all the same.
            if (resident < 0 && !processLives(pid))
                continue;
            const int poolIndex = slot->pool.load(Relaxed);
            // Without a pool read above there is no sum to count the process in, so it is skipped.
            if (poolIndex < 0 || poolIndex >= sumOfPool.size())
                continue;
            veStatusProcessInfo process;
            process.childPid = childPid;
            process.pool = sums[sumOfPool[poolIndex]].info.mimeType;
            process.pid = pid;
            process.state = stateName(state);
            process.startedAt = static_cast<double>(slot->startedUs.load(Relaxed)) / 1e6;
            process.requests = slot->requests.load(Relaxed);
            process.residentBytes = resident;
            process.lastDurationSeconds = static_cast<double>(slot->lastDurationUs.load(Relaxed)) / 1e6;
            process.durationSeconds = process.lastDurationSeconds;
            if (state == ProcessState::Busy) {
                const int64_t since = slot->busySinceUs.load(Relaxed);
                // A request may start after nowUs was taken; the check gives 0 then, not a
                // negative time. With since 10000000 and nowUs 12500000 the result is 2.5.
                process.busyForSeconds = since > 0 && since < nowUs ? static_cast<double>(nowUs - since) / 1e6 : 0;
                process.durationSeconds = process.busyForSeconds;
            }
            RequestTexts texts = slot->loadTexts();
            process.script = std::move(texts.script);
            process.uri = std::move(texts.uri);
            process.client = std::move(texts.client);
            const int64_t userCpu = slot->lastUserCpuUs.load(Relaxed);
            const int64_t systemCpu = slot->lastSystemCpuUs.load(Relaxed);
            // The two CPU times are set together or not at all; a negative value in either leaves
            // both at their defaults.
            if (userCpu >= 0 && systemCpu >= 0) {
                process.lastUserCpuSeconds = static_cast<double>(userCpu) / 1e6;
                process.lastSystemCpuSeconds = static_cast<double>(systemCpu) / 1e6;
            }
            process.lastPeakMemoryBytes = std::max<int64_t>(-1, slot->lastPeakMemoryBytes.load(Relaxed));
            veStatusPoolInfo& info = sums[sumOfPool[poolIndex]].info;
            ++info.processes;
            switch (state) {
            case ProcessState::Starting:
                ++info.starting;
                break;
            case ProcessState::Idle:
                ++info.idle;
                break;
            case ProcessState::Busy:
                ++info.busy;
                break;
            // Free was skipped above, so any remaining state counts as ending, and the four counts
            // always add up to processes.
            default:
                ++info.ending;
                break;
            }
            snapshot.processes.append(process);
        }
    }

    for (PoolSum& sum : sums) {
        sum.info.p50Seconds = percentileSeconds(sum.minute, 0.5);
        sum.info.p99Seconds = percentileSeconds(sum.minute, 0.99);
        sum.info.lastMinuteRequests = countOf(sum.minute);
        sum.info.lastMinuteWaited = countOf(sum.waits);
        sum.info.waitP50Seconds = percentileSeconds(sum.waits, 0.5);
        sum.info.waitP99Seconds = percentileSeconds(sum.waits, 0.99);
        // One value per slice, oldest first; a slice without requests yields 0, so the positions
        // stay aligned with time.
        for (const Histogram& histogram : sum.slices)
            sum.info.p99PerSliceSeconds.append(percentileSeconds(histogram, 0.99));
        snapshot.pools.append(sum.info);
    }
    return snapshot;
}
