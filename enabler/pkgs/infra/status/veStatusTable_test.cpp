#include "veStatusPage.h"
#include "veStatusSnapshot.h"
#include "veStatusTable.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace veStatus;

namespace {

// Regions of zero bytes, as fresh shared memory is.
struct Regions
{
    explicit Regions(const Geometry& geometry)
        : memory(geometry.totalSize() / sizeof(uint64_t) + 1, 0), geometry(geometry)
    {
    }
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
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

constexpr int64_t Now = 1'800'000'000'000'000; // µs, a whole second

} // namespace

TEST(veStatusTableTest, LatencyBinsKeepValuesWithinAQuarter)
{
    for (int64_t value : {1LL, 3LL, 7LL, 100LL, 999LL, 4'096LL, 123'456LL, 10'000'000LL, 60'000'000LL}) {
        const double estimate = Window::binValueUs(Window::binOf(value));
        EXPECT_NEAR(estimate, static_cast<double>(value), static_cast<double>(value) * 0.25 + 1) << value;
    }
    EXPECT_EQ(Window::binOf(0), 0);
    EXPECT_EQ(Window::binOf(-5), 0);
    EXPECT_EQ(Window::binOf(INT64_MAX), Window::Bins - 1);
}

TEST(veStatusTableTest, SnapshotMergesChildrenAndSkipsEndedOnes)
{
    Regions regions(smallGeometry());
    veStatusTable first(regions.pointers(), regions.geometry);
    veStatusTable second(regions.pointers(), regions.geometry);
    const QList<QByteArray> types{"application/x-httpd-php", "text/x-heavy"};
    // Two live children: this process and its parent.
    ASSERT_TRUE(first.claim(static_cast<int>(::getpid()), types));
    ASSERT_TRUE(second.claim(static_cast<int>(::getppid()), types));
    veStatusTable third(regions.pointers(), regions.geometry);
    EXPECT_FALSE(third.claim(static_cast<int>(::getpid()), types)) << "every region is taken by a live child";

    // Real pids for the PHP processes, so that they count as running.
    ProcessSlot* busy = first.allocateProcess(static_cast<int>(::getpid()), 0);
    ProcessSlot* idle = second.allocateProcess(static_cast<int>(::getppid()), 0);
    ProcessSlot* gone = second.allocateProcess(endedPid(), 1);
    ASSERT_TRUE(busy && idle && gone);
    idle->setState(ProcessState::Idle);
    gone->setState(ProcessState::Idle);
    busy->beginRequest(7, "/srv/site/slow.php", "192.0.2.7");

    PoolSlot* pool = first.ownPool("application/x-httpd-php");
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(first.ownPool("text/plain"), nullptr);
    pool->waitBegins();
    pool->waitBegins();
    pool->waitEnds();
    // A minute ago and more: outside the window. Then 98 fast requests and
    // two slow ones, spread over both children.
    pool->recordRequest(200, 5'000'000, Now - 90'000'000);
    for (int i = 0; i < 49; ++i) {
        pool->recordRequest(200, 1'000, Now - 2'000'000);
        second.ownPool(0)->recordRequest(200, 1'000, Now - 3'000'000);
    }
    pool->recordRequest(503, 1'000'000, Now - 2'000'000);
    // The first child's template is ready; the second's ended and waits to
    // be started again.
    pool->setTemplate(static_cast<int>(::getpid()), veStatus::TemplateState::Ready);
    second.ownPool(0)->setTemplate(0, veStatus::TemplateState::Restarting);
    second.ownPool(0)->recordRequest(500, 1'000'000, Now - 2'000'000);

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
    EXPECT_NEAR(php.p50Seconds, 0.001, 0.00025);
    EXPECT_NEAR(php.p99Seconds, 1.0, 0.25);
    EXPECT_EQ(php.perSecond.size(), Window::Seconds);
    EXPECT_EQ(php.perSecond[Window::Seconds - 2], 51u);
    EXPECT_EQ(php.perSecond[Window::Seconds - 3], 49u);
    EXPECT_EQ(snapshot.pools[1].processes, 0) << "a PHP process that has ended is not shown";

    ASSERT_EQ(snapshot.processes.size(), 2);
    const veStatusProcessInfo& shown = snapshot.processes[0];
    EXPECT_EQ(shown.state, "busy");
    EXPECT_EQ(shown.script, "/srv/site/slow.php");
    EXPECT_EQ(shown.client, "192.0.2.7");
    EXPECT_EQ(shown.requests, 7u);
    EXPECT_GT(shown.residentBytes, 0);

    busy->endRequest(false);
    veStatusTable::freeProcess(idle);
    const veStatusSnapshot later = veStatusSnapshot::read(first, Now);
    ASSERT_EQ(later.processes.size(), 1);
    EXPECT_EQ(later.processes[0].state, "idle");

    const QJsonObject json = QJsonDocument::fromJson(veStatusPage::json(snapshot)).object();
    EXPECT_EQ(json.value("version").toInt(), 1);
    EXPECT_EQ(json.value("pools").toArray().at(0).toObject().value("waiting").toInt(), 1);
    EXPECT_EQ(json.value("processes").toArray().at(0).toObject().value("script").toString(), "/srv/site/slow.php");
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
    EXPECT_TRUE(veStatusPage::metrics(snapshot).contains("vexo_enabler_pool_template_state{pool=\"application/x-httpd-php\""));
    EXPECT_TRUE(page.contains("<svg"));
}

TEST(veStatusTableTest, RegionOfAnEndedChildIsClaimedAgainEmpty)
{
    Regions regions(smallGeometry());
    veStatusTable ended(regions.pointers(), regions.geometry);
    const int pid = endedPid();
    ASSERT_TRUE(ended.claim(pid, {"a/b"}));
    ASSERT_NE(ended.allocateProcess(static_cast<int>(::getpid()), 0), nullptr);
    ended.ownPool(0)->recordRequest(200, 10, Now);
    veStatusTable other(regions.pointers(), regions.geometry);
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
            slot->beginRequest(1, i % 2 ? longScript : shortScript, i % 2 ? "2001:db8::1" : "10.0.0.1");
    });
    int mixed = 0;
    for (int i = 0; i < 20000; ++i) {
        QByteArray script;
        QByteArray client;
        slot->loadTexts(script, client);
        const bool isLong = script == longScript.left(255) && client == "2001:db8::1";
        const bool isShort = script == shortScript && client == "10.0.0.1";
        const bool unread = script.isEmpty() && client.isEmpty(); // the writer never paused
        if (!isLong && !isShort && !unread)
            ++mixed;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, 0);
}
