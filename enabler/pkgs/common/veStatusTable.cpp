/*
 * Keeps live figures of pools and processes in a table of regions, one per server child, using
 * atomics in place of locks, so that readers may look while writers count. A child claims a free
 * or abandoned region with its pid, fills it and allocates process slots in it; requests then
 * update the slots until they and the region are given back. A request's texts span several words
 * and are guarded by a sequence counter, odd while they are written. Counters use relaxed order;
 * the pids that publish a region or slot are stored with release.
 */
#include "veStatusTable.h"

#include "veProcessChannelProtocol.h"

#include <QList>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>

namespace veStatus {

namespace {
constexpr auto Relaxed = std::memory_order_relaxed;

} // namespace

// Rounds up to a multiple of 64: 1 gives 64, 64 stays 64, 65 gives 128.
size_t alignUp(size_t size)
{
    return (size + 63) & ~size_t(63);
}

const char* stateName(ProcessState state)
{
    switch (state) {
    case ProcessState::Free:
        return "free";
    case ProcessState::Starting:
        return "starting";
    case ProcessState::Idle:
        return "idle";
    case ProcessState::Busy:
        return "busy";
    case ProcessState::Ending:
        return "ending";
    }
    return "unknown";
}

const char* templateStateName(TemplateState state)
{
    switch (state) {
    case TemplateState::None:
        return "off";
    case TemplateState::Starting:
        return "starting";
    case TemplateState::Ready:
        return "ready";
    case TemplateState::Restarting:
        return "restarting";
    case TemplateState::Unsupported:
        return "unsupported";
    }
    return "unknown";
}

int64_t nowUs()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

template <int Words>
void Text<Words>::store(const char* text, size_t length)
{
    // Words past the one that holds the terminating zero keep old bytes,
    // which nobody reads.
    length = std::min(length, sizeof(uint64_t) * Words - 1);
    // Runs once more when the length is a multiple of 8: for 8 bytes the second pass copies
    // nothing and stores a zero word, the terminator.
    for (size_t offset = 0; offset <= length; offset += sizeof(uint64_t)) {
        uint64_t word = 0;
        std::memcpy(&word, text + offset, std::min(sizeof word, length - offset));
        words[offset / sizeof word].store(word, Relaxed);
    }
}

template <int Words>
QByteArray Text<Words>::load() const
{
    char buffer[sizeof(uint64_t) * Words];
    for (int i = 0; i < Words; ++i) {
        const uint64_t word = words[i].load(Relaxed);
        std::memcpy(buffer + i * sizeof word, &word, sizeof word);
    }
    buffer[sizeof buffer - 1] = '\0';
    return QByteArray(buffer, static_cast<qsizetype>(strnlen(buffer, sizeof buffer)));
}

// The bodies of store() and load() are only here, so a size used elsewhere must be listed to link.
template struct Text<8>;
template struct Text<12>;
template struct Text<32>;

// Four bins for each power of two: the top bit gives the exponent, the two bits below it the
// quarter. 1000 has exponent 9 and (1000 >> 7) & 3 = 3, so it goes to bin 39, which covers 896 to
// 1023. Values beyond the last bin are counted in it.
int SlicedHistogram::binOf(int64_t valueUs)
{
    if (valueUs < 1)
        return 0;
    const auto value = static_cast<uint64_t>(valueUs);
    const int exponent = 63 - std::countl_zero(value);
    const int sub = exponent >= 2 ? static_cast<int>((value >> (exponent - 2)) & 3) : 0;
    return std::min(exponent * 4 + sub, Bins - 1);
}

// Gives the middle of the bin: 39 has exponent 9 and quarter 3, so low is 7 * 128 = 896, the width
// 128 and the result 960. For exponents 0 and 1 binOf uses only bins 0 and 4, worth 1 and 2 here.
double SlicedHistogram::binValueUs(int bin)
{
    const int exponent = bin / 4;
    const int sub = bin % 4;
    if (exponent < 2)
        return static_cast<double>(uint64_t(1) << exponent);
    const double low = static_cast<double>((4 + sub) * (uint64_t(1) << (exponent - 2)));
    const double width = static_cast<double>(uint64_t(1) << (exponent - 2));
    return low + width / 2;
}

void SlicedHistogram::record(int64_t now, int64_t valueUs)
{
    // The thread that first sees a new slice empties it; a count of another
    // thread made in between may be lost, which a view of the last minute
    // can afford.
    const int64_t slice = now / 1000000 / SliceSeconds;
    // The index comes round again every Slices slices; the stamp tells whether the bins still
    // belong to an earlier one.
    const int i = static_cast<int>(slice % Slices);
    int64_t stamp = sliceStamp[i].load(Relaxed);
    if (stamp != slice && sliceStamp[i].compare_exchange_strong(stamp, slice, Relaxed)) {
        for (auto& bin : bins[i])
            bin.store(0, Relaxed);
    }
    bins[i][binOf(valueUs)].fetch_add(1, Relaxed);
}

void Window::record(int64_t now, int64_t latencyUs)
{
    // As for the slices: the first thread in a new second empties its count.
    const int64_t second = now / 1000000;
    const int s = static_cast<int>(second % Seconds);
    int64_t stamp = secondStamp[s].load(Relaxed);
    if (stamp != second && secondStamp[s].compare_exchange_strong(stamp, second, Relaxed))
        perSecond[s].store(0, Relaxed);
    perSecond[s].fetch_add(1, Relaxed);
    latency.record(now, latencyUs);
}

namespace {
// Raises a maximum without a lock: a failed exchange reloads `seen`, so the loop ends when the
// value is stored or another thread has stored one at least as high.
void raiseTo(std::atomic<int32_t>& most, int32_t value)
{
    int32_t seen = most.load(Relaxed);
    while (value > seen && !most.compare_exchange_weak(seen, value, Relaxed)) {
    }
}
} // namespace

void PoolSlot::waitBegins()
{
    raiseTo(maxWaiting, waiting.fetch_add(1, Relaxed) + 1);
}

void PoolSlot::recordWait(int64_t now, int64_t waitUs)
{
    // A negative wait cast to uint64_t would add a huge number to the total.
    waitUs = std::max<int64_t>(0, waitUs);
    waited.fetch_add(1, Relaxed);
    waitedUs.fetch_add(static_cast<uint64_t>(waitUs), Relaxed);
    waits.record(now, waitUs);
}

void PoolSlot::processTaken()
{
    raiseTo(maxBusy, busy.fetch_add(1, Relaxed) + 1);
}

void PoolSlot::recordRequest(int status, int64_t latencyUs, int64_t now)
{
    served.fetch_add(1, Relaxed);
    if (status == 503)
        status503.fetch_add(1, Relaxed);
    else if (status == 500)
        status500.fetch_add(1, Relaxed);
    window.record(now, latencyUs);
}

void ProcessSlot::beginRequest(uint64_t requestCount, const QByteArray& scriptPath, const char* requestUri,
                               const char* clientAddress)
{
    setTexts(scriptPath, requestUri, clientAddress);
    requests.store(requestCount, Relaxed);
    busySinceUs.store(nowUs(), Relaxed);
    setState(ProcessState::Busy);
}

// Needs one writer at a time per slot, as the counter is loaded and stored, not incremented
// atomically. From 4 it goes to 5 while the texts change and to 6 when they are whole; loadTexts
// accepts only texts read between two equal, even values.
void ProcessSlot::setTexts(const QByteArray& scriptPath, const char* requestUri, const char* clientAddress)
{
    const uint32_t sequence = textSequence.load(Relaxed);
    textSequence.store(sequence + 1, Relaxed);
    // Orders the odd count before the text stores below, so a reader that picks up a new word also
    // finds the count changed.
    std::atomic_thread_fence(std::memory_order_release);
    script.store(scriptPath.constData(), static_cast<size_t>(scriptPath.size()));
    // A URI may be kilobytes long; only what the slot keeps is measured.
    uri.store(requestUri ? requestUri : "", requestUri ? strnlen(requestUri, sizeof uri.words) : 0);
    client.store(clientAddress ? clientAddress : "", clientAddress ? std::strlen(clientAddress) : 0);
    textSequence.store(sequence + 2, std::memory_order_release);
}

void ProcessSlot::endRequest(bool ending, const veProcessChannel::FiguresPage* figures)
{
    const int64_t since = busySinceUs.load(Relaxed);
    // A connection given back without a request begun on it (its process
    // could not be reached) keeps the figures of the request before.
    if (since > 0) {
        lastDurationUs.store(nowUs() - since, Relaxed);
        ProcessFigures read;
        // Taken only when the page's request count differs from the one kept last time; the same
        // count means figures already recorded for an earlier request, and -1 is stored in their
        // place.
        const bool fresh = figures && readFigures(*figures, read) && read.requests != figuresRequests.load(Relaxed);
        if (fresh)
            figuresRequests.store(read.requests, Relaxed);
        lastUserCpuUs.store(fresh ? read.userCpuUs : -1, Relaxed);
        lastSystemCpuUs.store(fresh ? read.systemCpuUs : -1, Relaxed);
        lastPeakMemoryBytes.store(fresh ? read.peakMemoryBytes : -1, Relaxed);
    }
    busySinceUs.store(0, Relaxed);
    setState(ending ? ProcessState::Ending : ProcessState::Idle);
}

RequestTexts ProcessSlot::loadTexts() const
{
    RequestTexts texts;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint32_t before = textSequence.load(std::memory_order_acquire);
        texts.script = script.load();
        texts.uri = uri.load();
        texts.client = client.load();
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!(before & 1) && textSequence.load(Relaxed) == before)
            return texts;
    }
    // After 100 tries that all met a writer, empty texts are returned rather than mixed ones.
    return RequestTexts();
}

// Reads the page under the same odd and even rule as a slot's texts. False when the magic does not
// match or three tries met a write; `figures` may then hold mixed values, so use it only on true.
bool readFigures(const veProcessChannel::FiguresPage& page, ProcessFigures& figures)
{
    if (page.magic.load(std::memory_order_acquire) != veProcessChannel::FiguresPage::PageMagic)
        return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const uint32_t before = page.sequence.load(std::memory_order_acquire);
        if (before & 1)
            continue;
        figures.requests = page.requests.load(Relaxed);
        figures.userCpuUs = page.userCpuUs.load(Relaxed);
        figures.systemCpuUs = page.systemCpuUs.load(Relaxed);
        figures.peakMemoryBytes = page.peakMemoryBytes.load(Relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (page.sequence.load(Relaxed) == before)
            return true;
    }
    return false;
}

// A region holds the header, then the pools, then the processes, each rounded up to 64 bytes;
// pool() and process() compute their addresses from the same layout and must change with it.
size_t Geometry::childSize() const
{
    return alignUp(sizeof(ChildHeader)) + alignUp(sizeof(PoolSlot)) * static_cast<size_t>(pools) +
           alignUp(sizeof(ProcessSlot)) * static_cast<size_t>(processes);
}

} // namespace veStatus

using namespace veStatus;

namespace {
std::atomic<veStatusTable*> g_current{nullptr};

// Fields are atomics of lock-free types, which are plain memory: a region of
// zero bytes holds zero values.
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

// Whether the child that holds a region lives; a region being filled holds
// its child's pid negated.
bool ownerLives(int owner)
{
    const int pid = owner < 0 ? -owner : owner;
    // Signal 0 sends nothing and only checks; EPERM means the process exists but may not be
    // signalled. Pid 0 is refused first, as kill would take it for the caller's own process group.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}
} // namespace

veStatusTable::veStatusTable(std::vector<void*> regions, const Geometry& geometry)
    : m_regions(std::move(regions)), m_geometry(geometry)
{
    m_geometry.children = std::min(m_geometry.children, static_cast<int>(m_regions.size()));
}

veStatusTable* veStatusTable::current()
{
    return g_current.load(std::memory_order_acquire);
}

void veStatusTable::setCurrent(veStatusTable* table)
{
    g_current.store(table, std::memory_order_release);
}

ChildHeader* veStatusTable::child(int index) const
{
    return reinterpret_cast<ChildHeader*>(region(index));
}

PoolSlot* veStatusTable::pool(int childIndex, int poolIndex) const
{
    return reinterpret_cast<PoolSlot*>(region(childIndex) + alignUp(sizeof(ChildHeader)) +
                                       alignUp(sizeof(PoolSlot)) * static_cast<size_t>(poolIndex));
}

ProcessSlot* veStatusTable::process(int childIndex, int processIndex) const
{
    const size_t pools = alignUp(sizeof(PoolSlot)) * static_cast<size_t>(m_geometry.pools);
    return reinterpret_cast<ProcessSlot*>(region(childIndex) + alignUp(sizeof(ChildHeader)) + pools +
                                          alignUp(sizeof(ProcessSlot)) * static_cast<size_t>(processIndex));
}

// Takes the first region that is free or whose owner has died, and makes it this table's own;
// false when none could be taken.
bool veStatusTable::claim(int pid, const QList<QByteArray>& mimeTypes)
{
    for (int i = 0; i < m_geometry.children; ++i) {
        ChildHeader* header = child(i);
        int32_t owner = header->pid.load(std::memory_order_acquire);
        if (owner != 0 && ownerLives(owner))
            continue;
        // Succeeds only if the pid is still the one examined, so two children cannot take the same
        // region; the loser tries the next. The negated pid still counts as held, since ownerLives
        // tests its positive value: 1234 and -1234 name the same child.
        if (!header->pid.compare_exchange_strong(owner, -pid, std::memory_order_acq_rel))
            continue;
        // Taken (marked negative while it is filled); the region is emptied
        // field by field, as readers may look at it meanwhile.
        const int pools = std::min(static_cast<int>(mimeTypes.size()), m_geometry.pools);
        for (int p = 0; p < m_geometry.pools; ++p) {
            char* slot = reinterpret_cast<char*>(pool(i, p));
            auto* words = reinterpret_cast<std::atomic<uint64_t>*>(slot);
            for (size_t w = 0; w < sizeof(PoolSlot) / sizeof(uint64_t); ++w)
                words[w].store(0, std::memory_order_relaxed);
            if (p < pools)
                pool(i, p)->mimeType.store(mimeTypes[p].constData(), static_cast<size_t>(mimeTypes[p].size()));
            pool(i, p)->used.store(p < pools ? 1 : 0, std::memory_order_relaxed);
        }
        for (int s = 0; s < m_geometry.processes; ++s) {
            auto* words = reinterpret_cast<std::atomic<uint64_t>*>(process(i, s));
            for (size_t w = 0; w < sizeof(ProcessSlot) / sizeof(uint64_t); ++w)
                words[w].store(0, std::memory_order_relaxed);
        }
        header->poolCount.store(pools, std::memory_order_relaxed);
        header->processCount.store(m_geometry.processes, std::memory_order_relaxed);
        header->startedUs.store(nowUs(), std::memory_order_relaxed);
        // The positive pid is stored last, with release: a reader that loads it with acquire sees
        // the region filled.
        header->pid.store(pid, std::memory_order_release);
        m_own = header;
        m_ownIndex = i;
        return true;
    }
    return false;
}

void veStatusTable::release()
{
    if (!m_own)
        return;
    for (int s = 0; s < m_geometry.processes; ++s)
        process(m_ownIndex, s)->phpPid.store(0, std::memory_order_relaxed);
    // The slots are cleared first, because after this store another child may claim the region.
    m_own->pid.store(0, std::memory_order_release);
    m_own = nullptr;
    m_ownIndex = -1;
}

PoolSlot* veStatusTable::ownPool(int index)
{
    if (!m_own || index < 0 || index >= m_own->poolCount.load(std::memory_order_relaxed))
        return nullptr;
    return pool(m_ownIndex, index);
}

PoolSlot* veStatusTable::ownPool(const char* mimeType)
{
    if (!m_own || !mimeType)
        return nullptr;
    const int count = m_own->poolCount.load(std::memory_order_relaxed);
    for (int p = 0; p < count; ++p) {
        PoolSlot* slot = pool(m_ownIndex, p);
        if (slot->mimeType.load() == mimeType)
            return slot;
    }
    return nullptr;
}

ProcessSlot* veStatusTable::allocateProcess(int phpPid, int poolIndex)
{
    if (!m_own)
        return nullptr;
    for (int s = 0; s < m_geometry.processes; ++s) {
        ProcessSlot* slot = process(m_ownIndex, s);
        int32_t expected = 0;
        // -1 reserves the slot while it is filled: 0 would let another thread take it, and the
        // real pid would expose fields of the process before.
        if (!slot->phpPid.compare_exchange_strong(expected, -1, std::memory_order_acq_rel))
            continue;
        slot->pool.store(poolIndex, std::memory_order_relaxed);
        slot->setState(ProcessState::Starting);
        slot->startedUs.store(nowUs(), std::memory_order_relaxed);
        slot->requests.store(0, std::memory_order_relaxed);
        slot->busySinceUs.store(0, std::memory_order_relaxed);
        slot->lastDurationUs.store(0, std::memory_order_relaxed);
        slot->lastUserCpuUs.store(-1, std::memory_order_relaxed);
        slot->lastSystemCpuUs.store(-1, std::memory_order_relaxed);
        slot->lastPeakMemoryBytes.store(-1, std::memory_order_relaxed);
        slot->figuresRequests.store(0, std::memory_order_relaxed);
        slot->setTexts(QByteArray(), "", "");
        // Published last, with release, so the fields above are in place for whoever reads the pid
        // with acquire.
        slot->phpPid.store(phpPid, std::memory_order_release);
        return slot;
    }
    return nullptr;
}

void veStatusTable::freeProcess(ProcessSlot* slot)
{
    if (!slot)
        return;
    // The state goes first: once the pid is 0 another thread may allocate the slot, and a later
    // write would overwrite its Starting state.
    slot->setState(ProcessState::Free);
    slot->phpPid.store(0, std::memory_order_release);
}
