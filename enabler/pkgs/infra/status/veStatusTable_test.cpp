/*
 * Exercises the shared status table from the writing side and checks what the reading side makes
 * of it: the snapshot and the JSON, HTML and metrics text rendered from it. Several table objects
 * laid over the same plain memory play the server children of one machine; each claims a region
 * before it hands out process or pool slots. Claims and process slots carry real pids, running or
 * reaped, because whether a pid still runs decides what a snapshot shows. Recorded events get
 * times relative to a fixed moment, so that window counts come out exact. Two tests set a writing
 * thread against a reader to show that a read never mixes two states.
 */
#include "veStatusPage.h"
#include "veStatusSnapshot.h"
#include "veStatusTable.h"

#include "veProcessChannelProtocol.h"
#include "vexoTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace veStatus;

namespace {

// Regions of zero bytes, as fresh shared memory is.
struct Regions
{
    // The size is rounded up to whole 64-bit words: 20 bytes would give 20 / 8 + 1 = 3 words.
    // Elements of that type also give the memory the alignment that 64-bit counters need. In the
    // initialisers `geometry` is the parameter, so the order in which the members are declared
    // does no harm.
    explicit Regions(const Geometry& geometry)
        : memory(geometry.totalSize() / sizeof(uint64_t) + 1, 0), geometry(geometry)
    {
    }
    // The addresses point into `memory`, so a table built from them must not be used after this
    // object has gone. Every call gives the same addresses, which is how several tables come to
    // share regions.
    std::vector<void*> pointers()
    {
        std::vector<void*> result;
        for (int i = 0; i < geometry.children; ++i)
            result.push_back(reinterpret_cast<char*>(memory.data()) + geometry.childSize() * static_cast<size_t>(i));
        return result;
    }
    std::vector<uint64_t> memory;
    Geometry geometry;
};

// Two regions are just enough for two live children. The tests count on that: a third claim can
// succeed only by taking over the region of a child that has ended.
Geometry smallGeometry()
{
    Geometry geometry;
    geometry.children = 2;
    geometry.pools = 2;
    geometry.processes = 4;
    return geometry;
}

// A pid that is certainly not running: a child that has been reaped.
int endedPid()
{
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and the flushing of standard streams that the forked copy
    // inherited from the test program; with a plain exit, buffered test output could appear twice.
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    // The wait above matters: an unreaped child stays a zombie, and its pid still exists as far as
    // the kernel is concerned.
    return pid;
}

// Without a fraction of a second, offsets in whole seconds land exactly on a second's start. An
// event at Now - 2'000'000 is expected in perSecond[Seconds - 2], so the last entry stands for Now
// - 1 s and the running second is left out.
constexpr int64_t Now = 1'800'000'000'000'000; // µs, a whole second

} // namespace

// A value is put into its bin and read back as the bin's representative. The allowed error is a
// quarter plus 1 µs: 26 µs for 100, and 1.25 µs for 1, where a quarter alone would be less than
// the clock's unit.
TEST(veStatusTableTest, LatencyBinsKeepValuesWithinAQuarter)
{
    for (int64_t value : {1LL, 3LL, 7LL, 100LL, 999LL, 4'096LL, 123'456LL, 10'000'000LL, 60'000'000LL}) {
        const double estimate = SlicedHistogram::binValueUs(SlicedHistogram::binOf(value));
        EXPECT_NEAR(estimate, static_cast<double>(value), static_cast<double>(value) * 0.25 + 1) << value;
    }
    // Values off the scale go to the end bins and do not yield an index outside them: zero and
    // negative durations to the first, the largest integer to the last.
    EXPECT_EQ(SlicedHistogram::binOf(0), 0);
    EXPECT_EQ(SlicedHistogram::binOf(-5), 0);
    EXPECT_EQ(SlicedHistogram::binOf(INT64_MAX), SlicedHistogram::Bins - 1);
}

// One long scenario: both children write, one snapshot is taken, then its fields and its
// renderings are checked. The expected totals are sums over all the record calls before the
// snapshot, so a call added there shifts several of them.
TEST(veStatusTableTest, SnapshotMergesChildrenAndSkipsEndedOnes)
{
    Regions regions(smallGeometry());
    veStatusTable first(regions.pointers(), regions.geometry);
    veStatusTable second(regions.pointers(), regions.geometry);
    const QList<QByteArray> types{"application/x-httpd-php", "text/x-heavy"};
    // Two live children: this process and its parent.
    ASSERT_TRUE(first.claim(static_cast<int>(::getpid()), types));
    ASSERT_TRUE(second.claim(static_cast<int>(::getppid()), types));
    // The pid offered here is the one the first region already carries. It runs, so the region
    // counts as taken even for a claimant with the same pid.
    veStatusTable third(regions.pointers(), regions.geometry);
    EXPECT_FALSE(third.claim(static_cast<int>(::getpid()), types)) << "every region is taken by a live child";

    // Real pids for the PHP processes, so that they count as running.
    ProcessSlot* busy = first.allocateProcess(static_cast<int>(::getpid()), 0);
    ProcessSlot* idle = second.allocateProcess(static_cast<int>(::getppid()), 0);
    ProcessSlot* gone = second.allocateProcess(endedPid(), 1);
    ASSERT_TRUE(busy && idle && gone);
    idle->setState(ProcessState::Idle);
    // The state alone would let this slot count as an idle process of pool 1. Its pid has been
    // reaped, and that is what must keep it out of the snapshot.
    gone->setState(ProcessState::Idle);
    // The first argument is the process's request count: the 7 given for the busy process below is
    // read back as `requests`.
    idle->beginRequest(3, "/srv/site/index.php", "/index.php?page=2", "192.0.2.8");
    idle->endRequest(false);
    // The URI holds an encoded slash and raw angle brackets. JSON has to return it unchanged,
    // while the HTML page has to escape the brackets and leave %2F undecoded.
    busy->beginRequest(7, "/srv/site/slow.php", "/slow.php?id=%2F<x>", "192.0.2.7");

    PoolSlot* pool = first.ownPool("application/x-httpd-php");
    ASSERT_NE(pool, nullptr);
    // Only the types passed to claim have a slot; for others the lookup gives null, which callers
    // have to check.
    EXPECT_EQ(first.ownPool("text/plain"), nullptr);
    // Two waits begin before one ends, so 1 is still waiting while the peak stays at 2.
    pool->waitBegins();
    pool->waitBegins();
    pool->waitEnds();
    // Three processes busy at once in the first child, two in the second:
    // the merged maximum is their sum, an upper bound.
    for (int i = 0; i < 3; ++i)
        pool->processTaken();
    // Giving processes back lowers the current number but not the peak, which stays 3 here and 2
    // in the second child: 5 merged, 3 in one child. Both current numbers end at 1, yet the
    // snapshot is expected to show one busy process, as just one process slot is in a request.
    for (int i = 0; i < 3; ++i)
        pool->processGivenBack();
    pool->processTaken();
    for (int i = 0; i < 2; ++i)
        second.ownPool(0)->processTaken();
    second.ownPool(0)->processGivenBack();
    pool->slowRequests.fetch_add(2);
    second.ownPool(0)->slowRequests.fetch_add(1);
    // Waits: 90 short ones and 10 long ones over both children, and one
    // more than a minute ago, which only the totals keep.
    pool->recordWait(Now - 70'000'000, 30'000'000);
    // 2 × 45 waits of 2 ms and 10 of 500 ms make the 100 of the last minute; ranked by length, the
    // 50th is short and the 99th long. With the old wait of 30 s the totals are 101 waits and 30 +
    // 0.18 + 5 = 35.18 seconds.
    for (int i = 0; i < 45; ++i) {
        pool->recordWait(Now - 1'000'000, 2'000);
        second.ownPool(0)->recordWait(Now - 20'000'000, 2'000);
    }
    for (int i = 0; i < 10; ++i)
        second.ownPool(0)->recordWait(Now - 1'000'000, 500'000);
    // A minute ago and more: outside the window. Then 98 fast requests and
    // two slow ones, spread over both children.
    pool->recordRequest(200, 5'000'000, Now - 90'000'000);
    // 98 requests of 1 ms, with the 503 and the 500 below at one second each, fill the window with
    // 100: the median is 1 ms, and the 99th value is one of the slow two. The total served is 101,
    // as it keeps the old request too.
    for (int i = 0; i < 49; ++i) {
        pool->recordRequest(200, 1'000, Now - 2'000'000);
        second.ownPool(0)->recordRequest(200, 1'000, Now - 3'000'000);
    }
    pool->recordRequest(503, 1'000'000, Now - 2'000'000);
    // The first child's template is ready; the second's ended and waits to
    // be started again.
    pool->setTemplate(static_cast<int>(::getpid()), veStatus::TemplateState::Ready);
    // Pid 0 says that there is no template at the moment; the entry must be listed all the same.
    // Pool 1 never gets a template state, which is why two entries are expected and not four.
    second.ownPool(0)->setTemplate(0, veStatus::TemplateState::Restarting);
    second.ownPool(0)->recordRequest(500, 1'000'000, Now - 2'000'000);

    // Read through the first child's table, yet expected to cover every region, the second child's
    // included.
    const veStatusSnapshot snapshot = veStatusSnapshot::read(first, Now);
    EXPECT_EQ(snapshot.childPids.size(), 2);
    ASSERT_EQ(snapshot.pools.size(), 2);
    const veStatusPoolInfo& php = snapshot.pools[0];
    EXPECT_EQ(php.mimeType, "application/x-httpd-php");
    EXPECT_EQ(php.processes, 2);
    EXPECT_EQ(php.busy, 1);
    EXPECT_EQ(php.idle, 1);
    EXPECT_EQ(php.waiting, 1);
    EXPECT_EQ(php.maxWaiting, 2);
    EXPECT_EQ(php.served, 101u);
    EXPECT_EQ(php.status503, 1u);
    EXPECT_EQ(php.status500, 1u);
    EXPECT_EQ(php.lastMinuteRequests, 100u);
    // The tolerances are a quarter of the value, the precision the histogram bins give.
    EXPECT_NEAR(php.p50Seconds, 0.001, 0.00025);
    EXPECT_NEAR(php.p99Seconds, 1.0, 0.25);
    EXPECT_EQ(php.perSecond.size(), Window::Seconds);
    // At Now - 2 s lie the first child's 49 fast requests, the 503 and the 500, together 51; at
    // Now - 3 s lie the second child's 49.
    EXPECT_EQ(php.perSecond[Window::Seconds - 2], 51u);
    EXPECT_EQ(php.perSecond[Window::Seconds - 3], 49u);
    EXPECT_EQ(snapshot.pools[1].processes, 0) << "a PHP process that has ended is not shown";
    EXPECT_EQ(php.slowRequests, 3u);
    EXPECT_EQ(php.maxBusy, 5);
    EXPECT_EQ(php.maxBusyInChild, 3);
    EXPECT_EQ(php.waited, 101u);
    EXPECT_NEAR(php.waitedSeconds, 30 + 90 * 0.002 + 10 * 0.5, 1e-6);
    EXPECT_EQ(php.lastMinuteWaited, 100u);
    EXPECT_NEAR(php.waitP50Seconds, 0.002, 0.0005);
    EXPECT_NEAR(php.waitP99Seconds, 0.5, 0.125);

    ASSERT_EQ(snapshot.processes.size(), 2);
    // Processes are expected in the order of the regions, so the first child's busy one comes
    // before the second child's idle one.
    const veStatusProcessInfo& shown = snapshot.processes[0];
    EXPECT_EQ(shown.state, "busy");
    EXPECT_EQ(shown.script, "/srv/site/slow.php");
    EXPECT_EQ(shown.uri, "/slow.php?id=%2F<x>");
    EXPECT_EQ(shown.client, "192.0.2.7");
    EXPECT_EQ(shown.requests, 7u);
    // The slot carries this test's own pid, so /proc has a real figure for it.
    EXPECT_GT(shown.residentBytes, 0);
    EXPECT_EQ(shown.durationSeconds, shown.busyForSeconds);
    // An idle process shows its last request.
    const veStatusProcessInfo& rested = snapshot.processes[1];
    EXPECT_EQ(rested.state, "idle");
    EXPECT_EQ(rested.uri, "/index.php?page=2");
    EXPECT_EQ(rested.script, "/srv/site/index.php");
    EXPECT_EQ(rested.busyForSeconds, 0);
    EXPECT_EQ(rested.durationSeconds, rested.lastDurationSeconds);
    EXPECT_EQ(rested.lastUserCpuSeconds, -1) << "no figures page: nothing known";
    EXPECT_EQ(rested.lastPeakMemoryBytes, -1);

    busy->endRequest(false);
    veStatusTable::freeProcess(idle);
    const veStatusSnapshot later = veStatusSnapshot::read(first, Now);
    ASSERT_EQ(later.processes.size(), 1);
    EXPECT_EQ(later.processes[0].state, "idle");

    // The renderings are made from the earlier snapshot, in which the slow request is still
    // running, and not from the one just taken.
    const QJsonObject json = QJsonDocument::fromJson(veStatusPage::json(snapshot)).object();
    EXPECT_EQ(json.value("version").toInt(), 1);
    EXPECT_EQ(json.value("pools").toArray().at(0).toObject().value("waiting").toInt(), 1);
    const QJsonObject jsonProcess = json.value("processes").toArray().at(0).toObject();
    EXPECT_EQ(jsonProcess.value("script").toString(), "/srv/site/slow.php");
    EXPECT_EQ(jsonProcess.value("uri").toString(), "/slow.php?id=%2F<x>");
    // An unknown figure, -1 in the snapshot, becomes null in JSON, so that a reader cannot take it
    // for a measurement.
    EXPECT_TRUE(jsonProcess.value("lastCpu").isNull());
    EXPECT_TRUE(jsonProcess.value("lastPeakMemoryBytes").isNull());
    const QJsonObject jsonPool = json.value("pools").toArray().at(0).toObject();
    EXPECT_EQ(jsonPool.value("slowRequests").toInt(), 3);
    EXPECT_EQ(jsonPool.value("maxBusy").toInt(), 5);
    EXPECT_EQ(jsonPool.value("waited").toInt(), 101);
    EXPECT_NEAR(jsonPool.value("lastMinute").toObject().value("waitP99").toDouble(), 0.5, 0.125);
    ASSERT_EQ(snapshot.templates.size(), 2) << "pools with warm starts off list no template";
    EXPECT_EQ(snapshot.templates[0].pid, static_cast<int>(::getpid()));
    EXPECT_EQ(snapshot.templates[0].state, "ready");
    EXPECT_GT(snapshot.templates[0].residentBytes, 0);
    EXPECT_EQ(snapshot.templates[1].pid, 0);
    EXPECT_EQ(snapshot.templates[1].state, "restarting");
    EXPECT_EQ(json.value("templates").toArray().at(0).toObject().value("state").toString(), "ready");
    const QByteArray page = veStatusPage::html(snapshot);
    EXPECT_TRUE(page.contains("Pool application/x-httpd-php"));
    EXPECT_TRUE(page.contains("<th>template pid</th>"));
    EXPECT_TRUE(page.contains("/slow.php?id=%2F&lt;x&gt;")) << "the URI is shown escaped and whole";
    EXPECT_TRUE(page.contains("an upper bound"));
    EXPECT_TRUE(veStatusPage::metrics(snapshot).contains("vexo_enabler_pool_template_state{pool=\"application/x-httpd-php\""));
    EXPECT_TRUE(page.contains("<svg"));
}

TEST(veStatusTableTest, RegionOfAnEndedChildIsClaimedAgainEmpty)
{
    Regions regions(smallGeometry());
    veStatusTable ended(regions.pointers(), regions.geometry);
    const int pid = endedPid();
    ASSERT_TRUE(ended.claim(pid, {"a/b"}));
    // This process itself runs; it must be hidden solely because the child that owns its slot has
    // ended.
    ASSERT_NE(ended.allocateProcess(static_cast<int>(::getpid()), 0), nullptr);
    ended.ownPool(0)->recordRequest(200, 10, Now);
    veStatusTable other(regions.pointers(), regions.geometry);
    // Whichever region this claim takes, the successor below gets the other. With two regions and
    // two live claims, one of them has to reuse the ended child's region, and the request recorded
    // there must not show in the new counts.
    ASSERT_TRUE(other.claim(static_cast<int>(::getppid()), {"x/y"}));

    EXPECT_EQ(veStatusSnapshot::read(other, Now).processes.size(), 0) << "the ended child's processes are not shown";

    veStatusTable successor(regions.pointers(), regions.geometry);
    ASSERT_TRUE(successor.claim(static_cast<int>(::getpid()), {"a/b"}));
    const veStatusSnapshot snapshot = veStatusSnapshot::read(successor, Now);
    EXPECT_EQ(snapshot.childPids.size(), 2);
    EXPECT_EQ(snapshot.processes.size(), 0);
    for (const veStatusPoolInfo& pool : snapshot.pools)
        EXPECT_EQ(pool.served, 0u) << pool.mimeType.constData();
    successor.release();
    EXPECT_EQ(veStatusSnapshot::read(other, Now).childPids.size(), 1);
}

// Two children that start at once: a region that one is still filling is
// not taken by the other, while the region of a child that ended in the
// middle of its claim is.
TEST(veStatusTableTest, RegionBeingFilledIsNotTakenUnlessItsChildEnded)
{
    Regions regions(smallGeometry());
    const std::vector<void*> pointers = regions.pointers();
    // A region starts with its header, whose pid field tells the state of the claim: a negated pid
    // while the region is being filled, the plain pid once the claim is complete.
    auto* filling = reinterpret_cast<ChildHeader*>(pointers[0]);
    filling->pid.store(-static_cast<int32_t>(::getppid()));

    veStatusTable second(pointers, regions.geometry);
    ASSERT_TRUE(second.claim(static_cast<int>(::getpid()), {"a/b"}));
    EXPECT_EQ(filling->pid.load(), -static_cast<int32_t>(::getppid())) << "the region being filled was taken";
    EXPECT_EQ(reinterpret_cast<ChildHeader*>(pointers[1])->pid.load(), static_cast<int32_t>(::getpid()));

    // Both regions now look occupied, but the pid behind the negative mark has ended. The third
    // claim must therefore take over the first region and leave its own pid there with a positive
    // sign.
    filling->pid.store(-endedPid());
    veStatusTable third(pointers, regions.geometry);
    EXPECT_TRUE(third.claim(static_cast<int>(::getppid()), {"a/b"}));
    EXPECT_EQ(filling->pid.load(), static_cast<int32_t>(::getppid()));
}

// The writer switches between two requests that differ in script, URI and client, so a read that
// combines parts of both matches neither set and is counted as mixed.
TEST(veStatusTableTest, TextsAreReadWhole)
{
    Regions regions(smallGeometry());
    veStatusTable table(regions.pointers(), regions.geometry);
    ASSERT_TRUE(table.claim(static_cast<int>(::getpid()), {"a/b"}));
    ProcessSlot* slot = table.allocateProcess(static_cast<int>(::getpid()), 0);
    ASSERT_NE(slot, nullptr);
    const QByteArray longScript(255, 'x'); // longer than the slot keeps
    const QByteArray shortScript = "/s.php";
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i)
            slot->beginRequest(1, i % 2 ? longScript : shortScript, i % 2 ? "/long?q" : "/s", i % 2 ? "2001:db8::1" : "10.0.0.1");
    });
    int mixed = 0;
    for (int i = 0; i < 20000; ++i) {
        const RequestTexts texts = slot->loadTexts();
        const bool isLong = texts.script == longScript.left(255) && texts.uri == "/long?q" && texts.client == "2001:db8::1";
        const bool isShort = texts.script == shortScript && texts.uri == "/s" && texts.client == "10.0.0.1";
        // Three empty texts count as a read that gave no answer, which is allowed against a writer
        // without pauses; what must not happen is a wrong combination.
        const bool unread = texts.script.isEmpty() && texts.uri.isEmpty() && texts.client.isEmpty(); // the writer never paused
        if (!isLong && !isShort && !unread)
            ++mixed;
    }
    // The writer is stopped and joined before the check, as destroying a thread that is still
    // joinable would end the whole program.
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, 0);
}

namespace {

// The figures page as a PHP process writes it at a request's end.
void publish(veProcessChannel::FiguresPage& page, uint64_t requests, int64_t userUs, int64_t systemUs, int64_t peak)
{
    page.magic.store(veProcessChannel::FiguresPage::PageMagic, std::memory_order_relaxed);
    // An odd sequence means that a change is under way, an even one that the figures are whole: 0
    // becomes 1, then 2. It is loaded and stored in separate steps, which is enough for a single
    // writer per page only.
    const uint32_t sequence = page.sequence.load(std::memory_order_relaxed);
    page.sequence.store(sequence + 1, std::memory_order_relaxed);
    // Keeps the odd sequence ahead of the figures for a reader on another processor; the releasing
    // store at the end keeps the figures ahead of the even one.
    std::atomic_thread_fence(std::memory_order_release);
    page.requests.store(requests, std::memory_order_relaxed);
    page.userCpuUs.store(userUs, std::memory_order_relaxed);
    page.systemCpuUs.store(systemUs, std::memory_order_relaxed);
    page.peakMemoryBytes.store(peak, std::memory_order_relaxed);
    page.sequence.store(sequence + 2, std::memory_order_release);
}

// Runs the reference Prometheus parser over the text; its listing of the
// families, or an empty text when the parser is not installed.
QByteArray parsedMetrics(const QByteArray& text, QByteArray& errors)
{
    QProcess parser;
    parser.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys\n"
                                 "from prometheus_client.parser import text_string_to_metric_families\n"
                                 "for f in text_string_to_metric_families(sys.stdin.read()):\n"
                                 "    for s in f.samples:\n"
                                 "        print(f.type, s.name, s.labels.get('mode', ''), s.value)\n")});
    if (!parser.waitForStarted(30000))
        return {};
    parser.write(text);
    // The script reads its input to the end, so without this end-of-file it would wait until the
    // time limit.
    parser.closeWriteChannel();
    parser.waitForFinished(60000);
    errors = parser.readAllStandardError();
    // Just the missing module gives an empty result. Any other failure gives "failed", so that
    // metrics the parser rejects are not mistaken for a parser that is not there.
    if (errors.contains("No module named 'prometheus_client'"))
        return {};
    return parser.exitCode() == 0 ? parser.readAllStandardOutput() : QByteArray("failed");
}

} // namespace

// The cases run in order on one slot and one page, each starting from what the case before left
// behind; moving or removing one changes the meaning of those after it.
TEST(veStatusTableTest, LastRequestFiguresComeFromTheProcessPage)
{
    Regions regions(smallGeometry());
    veStatusTable table(regions.pointers(), regions.geometry);
    ASSERT_TRUE(table.claim(static_cast<int>(::getpid()), {"a/b"}));
    ProcessSlot* slot = table.allocateProcess(static_cast<int>(::getpid()), 0);
    ASSERT_NE(slot, nullptr);
    veProcessChannel::FiguresPage page{};

    constexpr int64_t MiB = 1 << 20;
    struct Case
    {
        const char* what;
        std::function<void()> processSide; // what the process did meanwhile
        bool begun;     // a request ran on the connection
        bool withPage;  // the process has shared its page
        int64_t userUs; // expected afterwards; -1: unknown
        int64_t systemUs;
        int64_t peak;
    };
    // The page's sequence through the cases: 0, then 2 and 4 after the first two writes, 5 in the
    // middle of a change, 6 when that is closed and 8 after the next write. A request that ends
    // without a fresh, whole page must reset the figures to -1 and not keep those of the request
    // before.
    const Case cases[] = {
        {"no page shared yet", [] {}, true, false, -1, -1, -1},
        {"page shared, never written", [] {}, true, true, -1, -1, -1},
        {"written at the request's end", [&] { publish(page, 1, 3000, 1000, 8 * MiB); }, true, true, 3000, 1000,
         8 * MiB},
        {"not written for this request (the process died in it)", [] {}, true, true, -1, -1, -1},
        {"written again", [&] { publish(page, 2, 0, 250, 9 * MiB); }, true, true, 0, 250, 9 * MiB},
        {"the writer is in the middle of a change",
         [&] { page.sequence.fetch_add(1), page.requests.store(3); }, true, true, -1, -1, -1},
        {"written whole again", [&] { page.sequence.fetch_add(1), publish(page, 4, 40, 4, 10 * MiB); }, true, true,
         40, 4, 10 * MiB},
        {"no request began on the connection: the figures stay",
         [&] { publish(page, 5, 1, 1, 1); }, false, true, 40, 4, 10 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.begun)
            slot->beginRequest(1, "/srv/a.php", "/a.php", "10.0.0.1");
        c.processSide();
        // A null page stands for a process that has not shared one.
        slot->endRequest(false, c.withPage ? &page : nullptr);
        EXPECT_EQ(slot->lastUserCpuUs.load(), c.userUs);
        EXPECT_EQ(slot->lastSystemCpuUs.load(), c.systemUs);
        EXPECT_EQ(slot->lastPeakMemoryBytes.load(), c.peak);
    }

    // As the page shows them: one figure for a person, split for tools.
    const veStatusSnapshot snapshot = veStatusSnapshot::read(table, Now);
    ASSERT_EQ(snapshot.processes.size(), 1);
    const QJsonObject process =
        QJsonDocument::fromJson(veStatusPage::json(snapshot)).object().value("processes").toArray().at(0).toObject();
    // 40 µs of user and 4 µs of system time from the last case that counted make 44 µs, or
    // 0.000044 s; the HTML shows the same sum.
    EXPECT_DOUBLE_EQ(process.value("lastCpu").toDouble(), 0.000044);
    EXPECT_DOUBLE_EQ(process.value("lastCpuUser").toDouble(), 0.00004);
    EXPECT_DOUBLE_EQ(process.value("lastCpuSystem").toDouble(), 0.000004);
    EXPECT_EQ(process.value("lastPeakMemoryBytes").toInteger(), 10 * MiB);
    const QByteArray html = veStatusPage::html(snapshot);
    EXPECT_TRUE(html.contains("<td>44 µs</td><td>10.0 MiB</td>")) << html.constData();

    const QByteArray metrics = veStatusPage::metrics(snapshot);
    QByteArray errors;
    const QByteArray parsed = parsedMetrics(metrics, errors);
    // Without the parser the rest is skipped on a developer's machine, but counts as a failure in
    // CI.
    if (parsed.isEmpty()) {
        if (vexoRunningInCi())
            ADD_FAILURE() << "python3-prometheus-client is missing";
        return;
    }
    ASSERT_NE(parsed, "failed") << errors.constData() << metrics.constData();
    EXPECT_TRUE(parsed.contains("gauge vexo_enabler_process_last_request_cpu_seconds user 4e-05")) << parsed.constData();
    EXPECT_TRUE(parsed.contains("gauge vexo_enabler_process_last_request_cpu_seconds system 4e-06")) << parsed.constData();
    // Two blanks, because the sample has no mode label and print sets a blank on either side of
    // the empty text.
    EXPECT_TRUE(parsed.contains("gauge vexo_enabler_process_last_request_peak_memory_bytes  10485760.0"))
        << parsed.constData();
    // This test touched the process slot but none of the pool's counters; the families must be
    // present with the value 0 nevertheless.
    EXPECT_TRUE(parsed.contains("counter vexo_enabler_pool_slow_requests_total  0.0")) << parsed.constData();
    EXPECT_TRUE(parsed.contains("counter vexo_enabler_pool_waited_requests_total  0.0")) << parsed.constData();
    EXPECT_TRUE(parsed.contains("counter vexo_enabler_pool_waited_seconds_total  0.0")) << parsed.constData();
    EXPECT_TRUE(parsed.contains("gauge vexo_enabler_pool_wait_seconds  0.0")) << parsed.constData();
    EXPECT_TRUE(parsed.contains("gauge vexo_enabler_pool_max_busy_processes  0.0")) << parsed.constData();
}

TEST(veStatusTableTest, FiguresAndBusyCountsHoldUnderConcurrentWriters)
{
    // A page written without pause: a read that succeeds has the figures
    // of one request, never a mix of two.
    veProcessChannel::FiguresPage page{};
    // One complete write before the thread starts, so that the reader finds a valid page from its
    // first round.
    publish(page, 0, 0, 0, 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // All four figures get the same number, so unequal ones in a successful read reveal a mix.
        // Reads that fail are not counted.
        for (int64_t i = 1; !stop.load(); ++i)
            publish(page, static_cast<uint64_t>(i), i, i, i);
    });
    int mixed = 0;
    for (int i = 0; i < 20000; ++i) {
        ProcessFigures figures;
        if (readFigures(page, figures) &&
            !(figures.userCpuUs == static_cast<int64_t>(figures.requests) && figures.systemCpuUs == figures.userCpuUs &&
              figures.peakMemoryBytes == figures.userCpuUs))
            ++mixed;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, 0);

    // Threads that each hold at most one process at a time: the most busy
    // at once is never above their number, and all is given back.
    Regions regions(smallGeometry());
    veStatusTable table(regions.pointers(), regions.geometry);
    ASSERT_TRUE(table.claim(static_cast<int>(::getpid()), {"a/b"}));
    PoolSlot* pool = table.ownPool(0);
    constexpr int Threads = 4;
    std::vector<std::thread> requests;
    for (int t = 0; t < Threads; ++t)
        requests.emplace_back([pool] {
            for (int i = 0; i < 5000; ++i) {
                pool->processTaken();
                pool->processGivenBack();
            }
        });
    for (std::thread& thread : requests)
        thread.join();
    // An update lost between the threads would leave this off zero. The peak can only be bounded,
    // between 1 and 4, as the scheduler decides how many threads overlap.
    EXPECT_EQ(pool->busy.load(), 0);
    EXPECT_GE(pool->maxBusy.load(), 1);
    EXPECT_LE(pool->maxBusy.load(), Threads);
}
