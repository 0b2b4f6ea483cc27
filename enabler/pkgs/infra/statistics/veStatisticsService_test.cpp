/*
 * Follows statistics from posted messages to the text report, on a clock that moves only when the
 * test moves it, so reported times are exact. The creator stamps messages from that clock, the
 * service buffers them, and a flush applies them to the collector and then takes one sample.
 * Applying the enabler-ended message writes the file, which is read back and checked. A long
 * sampling interval or an unstarted thread keeps flushes under the test's control, except in the
 * last test, where they race on purpose.
 */
#include "veStatisticsService.h"

#include "veAsyncSettings.h"
#include "veConfig.h"
#include "veFakeConnection.h"
#include "veManualClock.h"
#include "veStatsMsgCreator.h"
#include "veStatsMsgNewRequest.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

namespace {

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One Apache child's enabler as the statistics see it: a clock the test
// moves, the creator the request path and the launcher use, and the
// service with its thread.
struct Child {
    explicit Child(const QByteArray& outputPath, unsigned int sampleIntervalSecs, bool asynchronous)
    {
        config.setStatisticsOutputPath(outputPath);
        config.setStatisticsSampleInterval(sampleIntervalSecs);
        if (asynchronous)
            config.setAsyncSettings(new veAsyncSettings(2));
    }

    void post(std::unique_ptr<veStatsMsgBase> message) { service.post(std::move(message)); }

    // Apache's side of a request: created and, in asynchronous mode, queued.
    void begin(int id)
    {
        post(creator.createNewRequest(id));
        clock->advanceMs(2);
        if (config.isAsynchronous())
            post(creator.createRequestInQueue(id));
    }

    // `execute` after waitMs: connect to the process, which takes phpMs.
    void finish(int id, const veConnectionRef& connection, qint64 waitMs, qint64 phpMs)
    {
        // Request 1 begins at 2000 with waitMs 10 and phpMs 40: it is in process at 2012, PHP
        // starts at 2015 and ends at 2055, and the request ends at 2056. The PHP time is therefore
        // exactly phpMs.
        clock->advanceMs(waitMs);
        post(creator.createRequestInProcess(id));
        clock->advanceMs(3);
        post(creator.createProcessReqStarted(connection));
        clock->advanceMs(phpMs);
        post(creator.createProcessReqEnded(connection));
        clock->advanceMs(1);
        post(creator.createRequestEnded(id));
    }

    // Moves the clock to `ms` after the enabler started.
    void at(qint64 ms) { clock->advanceMs(origin + ms - clock->monotonicMs()); }

    // Not zero, so a time counted from the clock's zero instead of the enabler's start would come
    // out 5000 ms too large.
    static constexpr qint64 origin = 5000;
    std::shared_ptr<veManualClock> clock =
        std::make_shared<veManualClock>(origin, QDateTime(QDate(2026, 12, 15), QTime(9, 30, 0)));
    // Declared before the service, which keeps a reference to it and may still stamp a last
    // message through it when destroyed.
    veStatsMsgCreator creator{clock};
    veStatisticsService service{creator};
    veConfig config;
};

} // namespace

class veStatisticsServiceGoldenTest : public ::testing::TestWithParam<bool>
{
};

// A child that starts three PHP processes over two minutes: one exits after
// reaching its request limit, one is killed, the last is shut down with the
// enabler; seven requests, the last of them still pending at the end.
TEST_P(veStatisticsServiceGoldenTest, ReportMatchesTheGoldenFile)
{
    const bool asynchronous = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath("statistics.txt");
    // With an hour between its own flushes, the service thread adds no samples during the test;
    // the explicit flushes below set the batches.
    Child child(QFile::encodeName(path), 3600, asynchronous);
    auto a = std::make_shared<veFakeConnection>();
    auto b = std::make_shared<veFakeConnection>();
    auto c = std::make_shared<veFakeConnection>();

    ASSERT_TRUE(child.service.startIfConfigured(child.config));
    ASSERT_TRUE(child.creator.isEnabled());
    child.at(1000);
    child.post(child.creator.createProcessStarted(a, 4101));
    child.at(1500);
    child.post(child.creator.createProcessStarted(b, 4102));

    child.at(2000);
    child.begin(1);
    child.finish(1, a, 10, 40);
    child.at(3000);
    child.begin(2);
    child.finish(2, b, 20, 60);
    child.at(4000);
    child.begin(3);
    child.finish(3, a, 30, 80);
    child.at(5000);
    child.begin(4);
    child.service.flush(); // one request pending
    child.finish(4, a, 40, 100);

    child.at(31000);
    // Process a has served requests 1, 3 and 4 in 40, 80 and 100 ms, an average of 73.3 ms, and
    // ends 30 seconds after its start.
    child.post(child.creator.createProcessEnded(a, 0, veStatsProcessEnd::ExitedByItself));
    child.at(32000);
    child.post(child.creator.createProcessStarted(c, 4103));

    child.at(40000);
    child.begin(5);
    child.begin(6);
    // In asynchronous mode the reported average rests on this sample of 2 and the earlier one of
    // 1. The closing flush samples only after the enabler-ended message has written the report, so
    // request 7 does not count there.
    child.service.flush(); // two requests pending
    child.finish(5, c, 15, 50);
    // Request 5 has moved the shared clock on, so request 6, queued at 40004, enters processing at
    // 40098: it waits 94 ms, not 25.
    child.finish(6, b, 25, 70);

    child.at(60000);
    child.post(child.creator.createProcessEnded(b, 137, veStatsProcessEnd::ExitedByItself));
    child.at(70000);
    child.begin(7);
    child.at(125000);
    child.post(child.creator.createProcessEnded(c, 0, veStatsProcessEnd::AskedToEnd));
    child.at(125400);

    ASSERT_TRUE(child.service.stopAndWait(60000));
    EXPECT_FALSE(child.creator.isEnabled());

    const QString golden
        = QStringLiteral(VE_STATS_GOLDEN_DIR) + (asynchronous ? "/report-async.txt" : "/report-sync.txt");
    const QByteArray expected = readFile(golden);
    // A missing golden file reads as empty; without this check it would match a report that was
    // never written.
    ASSERT_FALSE(expected.isEmpty()) << golden.toStdString();
    EXPECT_EQ(readFile(path).toStdString(), expected.toStdString());
}

INSTANTIATE_TEST_SUITE_P(Modes, veStatisticsServiceGoldenTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Asynchronous" : "Synchronous";
                         });

TEST(veStatisticsServiceTest, NothingHappensWithoutStatisticsConfigured)
{
    QTemporaryDir dir;
    Child child(QByteArray(), 10, false);
    ASSERT_TRUE(child.service.startIfConfigured(child.config));
    EXPECT_EQ(child.service.getState(), veThread::NotStarted);
    EXPECT_FALSE(child.service.hasCollector());
    EXPECT_FALSE(child.creator.isEnabled());
    // A creator that is not enabled hands out null and post() ignores null, so callers can post
    // without asking whether statistics are on.
    EXPECT_EQ(child.creator.createNewRequest(1), nullptr);
    // Without a collector a posted message is destroyed at once.
    child.post(std::make_unique<veStatsMsgNewRequest>(veStatsStamp{}, 1));
    child.post(nullptr);
    EXPECT_TRUE(child.service.stopAndWait(60000));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST(veStatisticsServiceTest, IntervalsWithoutMessagesTakeNoSample)
{
    // Without the thread the test decides when the intervals end.
    QTemporaryDir dir;
    const QString path = dir.filePath("statistics.txt");
    Child child(QFile::encodeName(path), 10, true);
    child.service.setCollector(
        std::make_unique<veStatisticsCollector>(10, QFile::encodeName(path), /*asynchronous=*/true));
    child.creator.setEnabled(true);
    auto connection = std::make_shared<veFakeConnection>();

    child.post(child.creator.createEnablerStarted());
    child.begin(1);
    child.begin(2);
    child.service.flush(); // 2 pending
    // Nothing was posted since the last flush, so this one and the next return before taking a
    // sample.
    child.service.flush();
    child.service.flush();
    child.finish(1, connection, 5, 5);
    child.finish(2, connection, 5, 5);
    child.service.flush(); // 0 pending
    // stopAndWait returns early while the thread has not started, so the message that writes the
    // report is posted by hand.
    child.post(child.creator.createEnablerEnded());
    child.service.flush();

    // Two samples count: (2 + 0) / 2 = 1.00. If the two empty flushes sampled as well, the result
    // would be (2 + 2 + 2 + 0) / 4 = 1.50.
    EXPECT_TRUE(readFile(path).contains(
        "Number of Requests Pending Processing (Async mode only, sampled every 10 sec): 1.00\n"))
        << readFile(path).constData();
}

TEST(veStatisticsServiceTest, MessagesPostedFromManyThreadsAreAllApplied)
{
    constexpr int kThreads = 4;
    constexpr int kRequests = 250;
    QTemporaryDir dir;
    const QString path = dir.filePath("statistics.txt");
    Child child(QFile::encodeName(path), 1, true);
    ASSERT_TRUE(child.service.startIfConfigured(child.config));

    std::atomic<int> running{kThreads};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&child, &running, t] {
            veStatsMsgCreator& creator = child.creator;
            auto connection = std::make_shared<veFakeConnection>();
            child.post(creator.createProcessStarted(connection, 1000 + t));
            for (int i = 0; i < kRequests; ++i) {
                // Gives each thread its own range, 0 to 249, 250 to 499 and so on up to 999,
                // because the collector keys requests by id.
                const int id = t * kRequests + i;
                child.post(creator.createNewRequest(id));
                child.post(creator.createRequestInQueue(id));
                child.post(creator.createRequestInProcess(id));
                child.post(creator.createProcessReqStarted(connection));
                child.post(creator.createProcessReqEnded(connection));
                child.post(creator.createRequestEnded(id));
            }
            running.fetch_sub(1);
        });
    }
    // Flushes from another thread race with the service thread's own.
    while (running.load() > 0)
        child.service.flush();
    // All messages must be posted before stopAndWait adds the enabler-ended one, since applying
    // that one writes the report.
    for (std::thread& poster : posters)
        poster.join();
    ASSERT_TRUE(child.service.stopAndWait(60000));

    const QByteArray report = readFile(path);
    EXPECT_TRUE(report.contains("Total Number of Requests: 1000\n")) << report.constData();
    EXPECT_TRUE(report.contains("Number of Processes Overall: 4\n"));
    // Each poster used its own connection and pid, so a message lost by one thread shows as a
    // count below 250 in its process's row.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_TRUE(report.contains(QByteArray::number(1000 + t).leftJustified(15) + "\t" +
                                    QByteArray::number(kRequests).leftJustified(15) + "\t"));
}
