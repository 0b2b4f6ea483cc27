#pragma once

#include <QByteArray>
#include <QList>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// The live status of the enabler, in one shared memory table that every
// server child writes its own part of and any child reads whole.
//
// The table is an array of child regions of equal size. A child claims a
// free region at its start (its pid in the region's header) and writes only
// there: its pools' counters and one slot per PHP process. Every field is a
// std::atomic written with relaxed stores, so a request costs no lock shared
// with other children and no system call; readers see each field whole but
// not all fields of one moment. Texts (script, URI, client) are kept in words
// under a sequence counter, so a reader never shows half of one and half of
// another.
//
// Nothing here points into the region: it is mapped at different addresses
// in different processes over time, and holds only plain numbers.

namespace veProcessChannel {
struct FiguresPage;
}

namespace veStatus {

enum class ProcessState : int32_t { Free = 0, Starting = 1, Idle = 2, Busy = 3, Ending = 4 };
const char* stateName(ProcessState state);

// Where a pool's template process stands.
enum class TemplateState : int32_t {
    None = 0,        // warm starts are off for the pool
    Starting = 1,    // being started
    Ready = 2,       // the pool's processes are forked from it
    Restarting = 3,  // it ended; another is started after a pause
    Unsupported = 4, // the pool's PHP cannot serve as a template
};
const char* templateStateName(TemplateState state);

// Microseconds of the real-time clock (a vDSO call, no system call).
int64_t nowUs();

// A text of at most Words * 8 - 1 bytes, in atomic words.
template <int Words>
struct Text
{
    std::atomic<uint64_t> words[Words];
    void store(const char* text, size_t length);
    QByteArray load() const;
};

// Durations counted over the last minute, in five-second slices with a
// logarithmic histogram each (four bins per power of two, from 1 µs to
// about 2 minutes).
struct SlicedHistogram
{
    static constexpr int Seconds = 60;
    static constexpr int SliceSeconds = 5;
    static constexpr int Slices = Seconds / SliceSeconds;
    static constexpr int Bins = 112;

    std::atomic<int64_t> sliceStamp[Slices];
    std::atomic<uint32_t> bins[Slices][Bins];

    // One duration of `valueUs`, ended at `nowUs`.
    void record(int64_t nowUs, int64_t valueUs);

    static int binOf(int64_t valueUs);
    // A representative value of the bin (the middle of its range).
    static double binValueUs(int bin);
};

// Request counts per second over the last minute, and their latencies.
struct Window
{
    static constexpr int Seconds = SlicedHistogram::Seconds;

    std::atomic<int64_t> secondStamp[Seconds];
    std::atomic<uint32_t> perSecond[Seconds];
    SlicedHistogram latency;

    // One request ended at `nowUs`, after `latencyUs`.
    void record(int64_t nowUs, int64_t latencyUs);
};

struct PoolSlot
{
    Text<12> mimeType;
    std::atomic<int32_t> used;
    std::atomic<int32_t> startCount;
    std::atomic<int32_t> maxCount;
    std::atomic<int32_t> idleTimeout;
    std::atomic<int32_t> waiting;
    std::atomic<int32_t> maxWaiting;
    std::atomic<uint64_t> atMaxWithWaiting;
    std::atomic<uint64_t> served;
    std::atomic<uint64_t> status503;
    std::atomic<uint64_t> status500;
    std::atomic<uint64_t> slowRequests; // requests that ran past the pool's slowlogTimeout
    std::atomic<int32_t> templatePid; // 0: none
    std::atomic<int32_t> templateState;
    std::atomic<int64_t> templateStartedUs;
    // Processes handed to a request now, and the most at once.
    std::atomic<int32_t> busy;
    std::atomic<int32_t> maxBusy;
    // Requests that found no free process and waited for one; how long in
    // all and, over the last minute, each.
    std::atomic<uint64_t> waited;
    std::atomic<uint64_t> waitedUs;
    SlicedHistogram waits;
    Window window;

    void setTemplate(int pid, TemplateState state)
    {
        templatePid.store(pid, std::memory_order_relaxed);
        templateState.store(static_cast<int32_t>(state), std::memory_order_relaxed);
    }

    void waitBegins();
    void waitEnds() { waiting.fetch_sub(1, std::memory_order_relaxed); }
    // A request that waited `waitUs` for a free process got one (or gave
    // up) at `now` (nowUs).
    void recordWait(int64_t now, int64_t waitUs);
    // A process is handed to a request, and given back.
    void processTaken();
    void processGivenBack() { busy.fetch_sub(1, std::memory_order_relaxed); }
    // A request of the pool ended at `now` (nowUs) after `latencyUs`.
    void recordRequest(int status, int64_t latencyUs, int64_t now);
};

// The texts of a process's current or last request.
struct RequestTexts
{
    QByteArray script;
    QByteArray uri;
    QByteArray client;
};

struct ProcessSlot
{
    std::atomic<int32_t> phpPid; // 0: the slot is free
    std::atomic<int32_t> pool;   // index of the pool slot
    std::atomic<int32_t> state;
    std::atomic<int64_t> startedUs;
    std::atomic<uint64_t> requests;
    std::atomic<int64_t> busySinceUs;
    std::atomic<int64_t> lastDurationUs;
    // What the process told of its last ended request; -1 when it told
    // nothing of it.
    std::atomic<int64_t> lastUserCpuUs;
    std::atomic<int64_t> lastSystemCpuUs;
    std::atomic<int64_t> lastPeakMemoryBytes;
    // The process's own count of ended requests when its figures were
    // last taken: figures that have not moved past it are an older
    // request's.
    std::atomic<uint64_t> figuresRequests;
    std::atomic<uint32_t> textSequence; // odd while the texts change
    Text<32> script;
    Text<32> uri;
    Text<8> client;

    void setState(ProcessState value) { state.store(static_cast<int32_t>(value), std::memory_order_relaxed); }
    // `requestUri`: as the client asked for it, query included.
    void beginRequest(uint64_t requestCount, const QByteArray& scriptPath, const char* requestUri,
                      const char* clientAddress);
    void setTexts(const QByteArray& scriptPath, const char* requestUri, const char* clientAddress);
    // The request's end: idle again, or ending when the process will not
    // serve another. `figures`: the page the process shares, null while it
    // shares none.
    void endRequest(bool ending, const veProcessChannel::FiguresPage* figures = nullptr);
    // Reads the texts as they were at one moment; empty when they kept
    // changing.
    RequestTexts loadTexts() const;
};

// The figures of a process's page, read at one moment.
struct ProcessFigures
{
    uint64_t requests = 0;
    int64_t userCpuUs = 0;
    int64_t systemCpuUs = 0;
    int64_t peakMemoryBytes = 0;
};

// Reads the page with plain loads (no system call, no lock: the writer
// is another process); false when the page is not in use or its writer
// kept changing it.
bool readFigures(const veProcessChannel::FiguresPage& page, ProcessFigures& figures);

struct ChildHeader
{
    std::atomic<int32_t> pid; // 0: the region is free
    std::atomic<int32_t> poolCount;
    std::atomic<int32_t> processCount;
    std::atomic<int64_t> startedUs;
};

// The shape of the table: the same in every child of one configuration.
size_t alignUp(size_t size);

struct Geometry
{
    int children = 0;
    int pools = 0;
    int processes = 0; // slots per child

    size_t childSize() const;
    size_t totalSize() const { return childSize() * static_cast<size_t>(children); }
};

} // namespace veStatus

// One child's view of the shared table: its own region for writing, every
// region for reading. The memory belongs to the web server.
class veStatusTable
{
public:
    // `regions`: geometry.children regions of geometry.childSize() bytes,
    // zero-filled when new.
    veStatusTable(std::vector<void*> regions, const veStatus::Geometry& geometry);

    // The table of this server process, null when there is none.
    static veStatusTable* current();
    static void setCurrent(veStatusTable* table);

    const veStatus::Geometry& geometry() const { return m_geometry; }

    // Claims a free region for this process (or one whose owner has ended),
    // empties it and publishes the pools; false when all are taken.
    bool claim(int pid, const QList<QByteArray>& mimeTypes);
    // Gives the region back; its processes disappear from the table.
    void release();
    bool isClaimed() const { return m_own != nullptr; }

    veStatus::PoolSlot* ownPool(int index);
    // This child's pool slot for the MIME type, null when it has none.
    veStatus::PoolSlot* ownPool(const char* mimeType);
    // A free process slot for the PHP process, in state Starting; null when
    // every slot is taken.
    veStatus::ProcessSlot* allocateProcess(int phpPid, int poolIndex);
    static void freeProcess(veStatus::ProcessSlot* slot);

    // Read access to any region.
    veStatus::ChildHeader* child(int index) const;
    veStatus::PoolSlot* pool(int childIndex, int poolIndex) const;
    veStatus::ProcessSlot* process(int childIndex, int processIndex) const;

private:
    char* region(int index) const { return static_cast<char*>(m_regions[static_cast<size_t>(index)]); }

    std::vector<void*> m_regions;
    veStatus::Geometry m_geometry;
    veStatus::ChildHeader* m_own = nullptr;
    int m_ownIndex = -1;
};
