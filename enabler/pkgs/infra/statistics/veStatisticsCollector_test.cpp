/*
 * Feeds collectors with made-up time stamps and checks the report text, so the results do not
 * depend on how fast a test runs. Where the output file does not matter, the report goes to
 * /dev/null and is read through report() instead. The last test forks real processes that write to
 * one shared file, and compares it with reports rebuilt in the parent from the same fixed input.
 */
#include "veStatisticsCollector.h"

#include "veTestLog.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const QDateTime kOrigin(QDate(2026, 3, 29), QTime(1, 30, 0));

// Unless a test passes its own date-time, both clocks advance together: at(2000) is two seconds
// after kOrigin. Passing one lets the time of day disagree with the monotonic time.
veStatsStamp at(qint64 ms, const QDateTime& dateTime = QDateTime())
{
    return veStatsStamp{ms, dateTime.isValid() ? dateTime : kOrigin.addMSecs(ms)};
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The table rows of a report, without the empty lines between them.
QList<QByteArray> tableRows(const QByteArray& report)
{
    const QList<QByteArray> lines = report.split('\n');
    QList<QByteArray> rows;
    bool inTable = false;
    for (const QByteArray& line : lines) {
        // The header row only switches the flag and is not returned itself, so index 0 is the
        // first process.
        if (line.startsWith("PID"))
            inTable = true;
        else if (inTable && !line.isEmpty())
            rows.append(line);
    }
    return rows;
}

} // namespace

TEST(veStatisticsCollectorTest, ZeroDivisorsPrintZero)
{
    // Three requests, no process and a running time under one second: both
    // quotients have a zero divisor and a non-zero dividend.
    veStatisticsCollector collector(10, "/dev/null", false);
    collector.enablerStarted(at(0));
    for (int id = 1; id <= 3; ++id)
        collector.newRequest(at(100), id);
    // 900 ms is cut to 0 whole seconds, so an unguarded quotient would be 3 / 0 and print inf.
    collector.enablerEnded(at(900));

    const QByteArray report = collector.report();
    EXPECT_TRUE(report.contains("Running Time: 0 seconds\n"));
    EXPECT_TRUE(report.contains("Total Number of Requests: 3\n"));
    EXPECT_TRUE(report.contains("Requests per Second: 0.00\n"));
    EXPECT_TRUE(report.contains("Requests per Process: 0.00\n"));
    EXPECT_TRUE(report.contains("Average Time for PHP Process to Get MaxRequests: 0.00 seconds\n"));
    EXPECT_FALSE(report.contains("inf"));
    EXPECT_FALSE(report.contains("nan"));
}

TEST(veStatisticsCollectorTest, DurationsComeFromTheMonotonicClockNotTheTimeOfDay)
{
    // The night the clocks go back an hour: the time of day at the end is
    // earlier than at the start, yet an hour and five seconds have passed.
    veStatisticsCollector collector(10, "/dev/null", false);
    collector.enablerStarted(at(0, QDateTime(QDate(2026, 10, 25), QTime(2, 59, 0))));
    collector.processStarted(at(1000, QDateTime(QDate(2026, 10, 25), QTime(2, 59, 1))), 1, 4242);
    collector.newRequest(at(2000), 7);
    collector.requestInProcess(at(2010), 7);
    collector.requestEnded(at(2250), 7);
    // By the monotonic clock the process lived 61000 - 1000 = 60000 ms, while its time of day went
    // from 2:59:01 back to 2:00:00.
    collector.processEnded(at(61000, QDateTime(QDate(2026, 10, 25), QTime(2, 0, 0))), 1, 0,
                           veStatsProcessEnd::AskedToEnd);
    // 3605000 ms are 3605 seconds, although the printed start and end are only 5 seconds apart.
    collector.enablerEnded(at(3605000, QDateTime(QDate(2026, 10, 25), QTime(2, 59, 5))));

    const QByteArray report = collector.report();
    EXPECT_TRUE(report.contains("Running Time: 3605 seconds\n"));
    EXPECT_TRUE(report.contains("Average Request Round Trip: 250.00 milliseconds\n"));
    const QList<QByteArray> rows = tableRows(report);
    ASSERT_EQ(rows.size(), 1);
    // Column 3 is the running time; the padding has to be trimmed off before comparing.
    EXPECT_EQ(rows[0].split('\t').value(3).trimmed(), "60");
}

TEST(veStatisticsCollectorTest, OnlyProcessesThatExitedCleanlyByThemselvesReachedTheirLimit)
{
    struct Case {
        veStatsProcessSerial serial;
        qint64 lifetimeMs;
        int status;
        veStatsProcessEnd how;
        bool reachedLimit;
    };
    const Case cases[] = {
        {1, 30000, 0, veStatsProcessEnd::ExitedByItself, true},    // request limit
        {2, 20500, 0, veStatsProcessEnd::ExitedByItself, true},    // request limit
        {3, 50000, 137, veStatsProcessEnd::ExitedByItself, false}, // killed
        {4, 70000, 255, veStatsProcessEnd::ExitedByItself, false}, // failed
        {5, 90000, 0, veStatsProcessEnd::AskedToEnd, false},       // shut down
    };
    veStatisticsCollector collector(10, "/dev/null", false);
    collector.enablerStarted(at(0));
    for (const Case& c : cases) {
        // The pid is 100 plus the serial, which lets the row check below recognise each process by
        // its position.
        collector.processStarted(at(1000), c.serial, 100 + static_cast<int>(c.serial));
        collector.processEnded(at(1000 + c.lifetimeMs), c.serial, c.status, c.how);
    }
    // The first end counts: the shutdown that follows a process's own exit
    // changes nothing.
    collector.processEnded(at(500000), 1, 0, veStatsProcessEnd::AskedToEnd);
    // Never ended: no running time yet.
    collector.processStarted(at(2000), 6, 106);
    collector.enablerEnded(at(600000));

    const QByteArray report = collector.report();
    // (30 + 20) / 2: whole seconds of each lifetime.
    EXPECT_TRUE(report.contains("Average Time for PHP Process to Get MaxRequests: 25.00 seconds\n"))
        << report.constData();
    const QList<QByteArray> rows = tableRows(report);
    ASSERT_EQ(rows.size(), 6);
    // The second value is 20500 ms without its fraction. The first stays 30, whereas the late
    // second end at 500000 would have made it 499. The last process never ended and shows 0.
    const QList<QByteArray> expectedSeconds = {"30", "20", "50", "70", "90", "0"};
    for (int i = 0; i < rows.size(); ++i) {
        const QList<QByteArray> fields = rows[i].split('\t');
        EXPECT_EQ(fields.value(0).trimmed(), QByteArray::number(101 + i));
        EXPECT_EQ(fields.value(3).trimmed(), expectedSeconds[i]) << "row " << i;
    }
}

TEST(veStatisticsCollectorTest, EventsOfUnknownRequestsAndProcessesAreLoggedAndIgnored)
{
    veTestLog log;
    veStatisticsCollector collector(10, "/dev/null", true);
    collector.requestInQueue(at(1), 99);
    collector.requestInProcess(at(2), 99);
    collector.requestEnded(at(3), 99);
    collector.processStarted(at(4), 0, 1234); // a connection never announced
    collector.processEnded(at(5), 0, 0, veStatsProcessEnd::AskedToEnd);
    collector.processRequestStarted(at(6), 77);
    collector.processRequestEnded(at(7), 77);

    // requestEnded leaves before touching the averages or the counter when the id is unknown.
    EXPECT_EQ(collector.completedRequests(), 0u);
    EXPECT_TRUE(collector.requests().empty());
    EXPECT_TRUE(collector.processes().empty());
    EXPECT_EQ(log.count("Debug: Statistics: can not find request with this ID"), 3);
    // processStarted with serial 0 returns without a lookup and logs nothing, so the three
    // messages come from ending serial 0 and from the two events of serial 77.
    EXPECT_EQ(log.count("Debug: Statistics: can not find process with this ID"), 3);
}

TEST(veStatisticsCollectorTest, UnopenableOutputFileIsLoggedAndNothingIsWritten)
{
    // Has to exist before the collector, because a failed open is logged in the constructor.
    veTestLog log;
    QTemporaryDir dir;
    // The directory "missing" does not exist, and O_CREAT creates a file but no directories, so
    // the open fails.
    const QByteArray path = QFile::encodeName(dir.filePath("missing/report.txt"));
    {
        veStatisticsCollector collector(10, path, false);
        EXPECT_FALSE(collector.isOutputOpen());
        collector.enablerStarted(at(0));
        collector.newRequest(at(1), 1);
        // The events are still counted, and the attempt to write returns at once because there is
        // no descriptor.
        collector.enablerEnded(at(2000));
        EXPECT_TRUE(collector.report().contains("Total Number of Requests: 1\n"));
    }
    EXPECT_FALSE(QFile::exists(QFile::decodeName(path)));
    const QByteArray text = log.text();
    EXPECT_TRUE(text.contains("Error: Could not open statistics output file \"" + path + "\"")) << text.constData();
}

namespace {

// The statistics of one Apache child with many processes, so that its
// report is far larger than a pipe buffer or a stdio buffer.
void feed(veStatisticsCollector& collector, int child)
{
    collector.enablerStarted(at(0));
    // At roughly 100 bytes a row, 3000 rows make a report of about 300000 bytes.
    for (int i = 0; i < 3000; ++i) {
        const auto serial = static_cast<veStatsProcessSerial>(i + 1);
        // The child number goes into the pids (child 2 starts at 200000) and into the request
        // times (child 3 averages 3.00 ms), so no two children produce the same report.
        collector.processStarted(at(i), serial, child * 100000 + i);
        collector.processRequestStarted(at(i), serial);
        collector.processRequestEnded(at(i + child), serial);
    }
    collector.enablerEnded(at(10000));
}

} // namespace

TEST(veStatisticsCollectorTest, ChildProcessesAppendWholeReportsToOneFile)
{
    constexpr int kChildren = 6;
    QTemporaryDir dir;
    const QString path = dir.filePath("statistics.txt");
    const QByteArray earlier = "report of an earlier run\n";
    {
        // The block closes the file before the children are forked, so the earlier text is already
        // in it. Finding it intact at the end shows that opening does not truncate.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(earlier);
    }

    // Every child opens the file, then all append at once when the pipe
    // closes.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int child = 0; child < kChildren; ++child) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A read on the pipe reports its end only when every copy of the write end is closed,
            // including the one this child inherited. Left open, it would make the child wait for
            // itself forever.
            close(gate[1]);
            veStatisticsCollector collector(10, QFile::encodeName(path), false);
            char byte;
            while (read(gate[0], &byte, 1) > 0) {
            }
            feed(collector, child);
            // Leaves without running the test framework's code or static destructors copied from
            // the parent. Status 0 says that the output is no longer open; whether the text
            // arrived is checked from the file below.
            _exit(collector.isOutputOpen() ? 1 : 0);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    // Closes the last write end and so lets all the children go. It has to happen before waitpid,
    // or parent and children would wait for each other.
    close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    QByteArray content = readFile(path);
    ASSERT_TRUE(content.startsWith(earlier));
    content.remove(0, earlier.size());

    std::vector<QByteArray> expected;
    for (int child = 0; child < kChildren; ++child) {
        // The stamps are fixed, so feeding a second collector in the parent gives the same bytes
        // as the child wrote.
        veStatisticsCollector reference(10, "/dev/null", false);
        feed(reference, child);
        expected.push_back(reference.report());
    }
    // Each report must be found whole, and nothing else.
    qsizetype total = 0;
    for (const QByteArray& report : expected) {
        // A report broken up by another child's output would not be found as one piece, and the
        // count would be 0.
        EXPECT_EQ(content.count(report), 1);
        total += report.size();
    }
    // Six whole reports that add up to the full size leave no room for stray or repeated text.
    EXPECT_EQ(content.size(), total);
}
