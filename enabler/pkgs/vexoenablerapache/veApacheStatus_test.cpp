// The live status page and idle reaping inside a real Apache: load comes
// from wrk, the Prometheus text is read by the reference parser, the HTML
// page is rendered by a headless Chromium (its screenshot is kept under
// <build>/test-artefacts/).
#include "veApacheTestServer.h"

#include "vexoTestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <csignal>
#include <functional>

namespace {

// Puts a real Apache under load and checks what its status page reports, mostly through the JSON
// form. Each test stages a server with its own process counts, sends requests, and polls the page
// until a condition holds, because the figures follow the requests with some delay. The load runs
// in a separate process next to the polling, so the page can be read while PHP is busy. Once the
// load has ended, the tests look at the counters that remain, at the last request of each process
// and at how many processes are left.
constexpr const char* ApacheProgram = "/usr/sbin/apache2";
constexpr const char* PhpCgiProgram = "/usr/bin/php-cgi8.2";
constexpr const char* WrkProgram = "/usr/bin/wrk";
// SetUp() does not ask for this one or for Chromium; the checks that need them look for them and
// are passed over where they are not installed.
constexpr const char* PythonProgram = "/usr/bin/python3";
constexpr const char* ChromiumProgram = "/usr/bin/chromium";

// Picks the pool out of the JSON and is also the title of its section in the HTML page.
constexpr const char* PhpPool = "application/x-httpd-php";

// Reads the metrics with the reference parser and prints what it found;
// fails on anything it cannot parse.
constexpr const char* ParseMetrics = R"PY(
import sys
from prometheus_client.parser import text_string_to_metric_families
families = {f.name: f for f in text_string_to_metric_families(sys.stdin.read())}
for name in sorted(families):
    f = families[name]
    pids = sorted({s.labels.get('pid', '') for s in f.samples} - {''})
    print(name, f.type, len(f.samples), ','.join(pids))
)PY";

// A wrk run tied to a scope: the constructor returns while the load is still starting, so the test
// can poll meanwhile, and the end of the scope waits for the load to end.
class Wrk
{
public:
    Wrk(const veApacheTestServer& server, const char* target, int connections, int seconds)
    {
        // The target is appended to the host and port, so it must begin with a slash. 32
        // connections for 8 seconds become -t2 -c32 -d8s; wrk wants at least as many connections
        // as threads.
        m_process.start(QString::fromUtf8(WrkProgram),
                        {QStringLiteral("-t2"), QStringLiteral("-c%1").arg(connections),
                         QStringLiteral("-d%1s").arg(seconds),
                         QStringLiteral("http://127.0.0.1:%1%2").arg(server.port()).arg(QString::fromUtf8(target))});
    }
    // Destroying a QProcess that still runs kills it, so the run is waited for first.
    ~Wrk() { finish(); }
    bool finish()
    {
        // waitForFinished() returns false for a process that has already ended, so that case is
        // answered here. It also lets the destructor call this again after a test has done so.
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
        return m_process.waitForFinished(120000) && m_process.exitCode() == 0;
    }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

private:
    QProcess m_process;
};

class veApacheStatusTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        VEXO_REQUIRE_PROGRAM(ApacheProgram);
        VEXO_REQUIRE_PROGRAM(PhpCgiProgram);
        VEXO_REQUIRE_PROGRAM(WrkProgram);
    }

    static void addSite(veApacheTestServer& server)
    {
        // 100 ms per request keep the processes occupied long enough for a queue to form, and give
        // the duration checks a known lower bound.
        server.addSiteFile("busy.php", "<?php usleep(100000); echo 'done';\n");
        server.addSiteFile("hello.php", "<?php echo 'hello';\n");
    }

    static QJsonObject status(veApacheTestServer& server)
    {
        const veHttpResponse response = server.get("/vexo-status?json");
        // This records a failure without leaving the method, also when called from
        // waitForStatus(): one bad answer during the polling fails the test even if a later one is
        // good.
        EXPECT_EQ(response.status, 200) << response.body.left(300).constData();
        EXPECT_EQ(response.headerValues("Content-Type").value(0), "application/json");
        // A body that is not a JSON object gives an empty one, whose lookups yield empty arrays
        // and zeros.
        return QJsonDocument::fromJson(response.body).object();
    }

    static QJsonObject pool(const QJsonObject& status)
    {
        for (const QJsonValue& value : status.value("pools").toArray()) {
            if (value.toObject().value("mimeType").toString() == PhpPool)
                return value.toObject();
        }
        // In an empty object each toInt() reads 0, the same as a real zero; a caller that must
        // tell them apart passes another default, as the slowRequests check does with -1.
        return {};
    }

    static QList<int> processPids(const QJsonObject& status)
    {
        // Covers the processes of all children and pools in the table, in the order the page lists
        // them.
        QList<int> pids;
        for (const QJsonValue& value : status.value("processes").toArray())
            pids.append(value.toObject().value("pid").toInt());
        return pids;
    }

    // Polls the status until `done` holds for it; the last one read.
    static QJsonObject waitForStatus(veApacheTestServer& server, const std::function<bool(const QJsonObject&)>& done,
                                     int timeoutMs, bool& held)
    {
        // Overwritten by each poll, so the caller gets the very status that satisfied the
        // condition or, after a timeout, the last one that did not, for its failure message.
        QJsonObject last;
        held = veApacheTestServer::waitFor(
            [&] {
                last = status(server);
                return done(last);
            },
            timeoutMs);
        return last;
    }
};

TEST_F(veApacheStatusTest, ShowsBothChildrenUnderLoadAndAfterIt)
{
    veApacheTestServer server;
    addSite(server);
    // Two Apache children, each with one process at the start and up to two more: at most 3 per
    // child and 6 in all, the bounds checked further down.
    server.setSetting("VEXO_SERVERS", "2");
    server.setSetting("VEXO_START", "1");
    server.setSetting("VEXO_EXTRA", "2");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());

    bool held = false;
    // Both children start their pools; each shows its processes.
    QJsonObject now = waitForStatus(
        server, [](const QJsonObject& s) { return s.value("children").toArray().size() == 2; }, 30000, held);
    ASSERT_TRUE(held) << QJsonDocument(now).toJson().constData();

    {
        // 3 processes at most per child, 32 clients: requests wait.
        Wrk load(server, "/busy.php?from=wrk", 32, 8);
        // Must hold while wrk is running, since both figures fall back to zero after the load.
        now = waitForStatus(
            server,
            [](const QJsonObject& s) {
                const QJsonObject php = pool(s);
                return php.value("busy").toInt() > 0 && php.value("waiting").toInt() > 0;
            },
            30000, held);
        EXPECT_TRUE(held) << QJsonDocument(now).toJson().constData();
        // Collects the children that own a process within one single status, to show that the page
        // covers both and not just the child that answered.
        QSet<int> children;
        for (const QJsonValue& value : now.value("processes").toArray()) {
            const QJsonObject process = value.toObject();
            children.insert(process.value("child").toInt());
            // Only a busy process is sure to have a current request; others may not have served
            // one yet.
            if (process.value("state").toString() == "busy") {
                EXPECT_TRUE(process.value("script").toString().endsWith("/busy.php"));
                EXPECT_EQ(process.value("uri").toString(), "/busy.php?from=wrk");
                EXPECT_EQ(process.value("client").toString(), "127.0.0.1");
            }
        }
        EXPECT_EQ(children.size(), 2) << QJsonDocument(now).toJson().constData();
        // Ends the load before the next wait, which would otherwise look for idleness under load.
        ASSERT_TRUE(load.finish());
    }

    // Comparing idle with processes also rules out processes in any other state, such as one still
    // starting.
    now = waitForStatus(
        server,
        [](const QJsonObject& s) {
            const QJsonObject php = pool(s);
            return php.value("busy").toInt() == 0 && php.value("waiting").toInt() == 0 &&
                   php.value("idle").toInt() == php.value("processes").toInt();
        },
        30000, held);
    EXPECT_TRUE(held) << QJsonDocument(now).toJson().constData();
    const QJsonObject php = pool(now);
    EXPECT_GT(php.value("served").toInt(), 0);
    // The queue is empty by now, so this must be a maximum that was kept, not the current length.
    EXPECT_GT(php.value("maxWaiting").toInt(), 0);
    EXPECT_GT(php.value("atMaxWithWaiting").toInt(), 0);
    const QJsonObject lastMinute = php.value("lastMinute").toObject();
    EXPECT_GT(lastMinute.value("p50").toDouble(), 0.09) << "the scripts sleep 100 ms";
    // 3 processes at most per child, and 32 clients waited for them.
    EXPECT_EQ(php.value("slowRequests").toInt(-1), 0);
    // With at most 3 processes in each child, this lies between 1 and 3. The pool's maxBusy adds
    // up the children's maxima, so it is at least this value and at most 3 + 3 = 6.
    const int mostInChild = php.value("maxBusyInChild").toInt();
    EXPECT_GE(mostInChild, 1);
    EXPECT_LE(mostInChild, 3);
    EXPECT_GE(php.value("maxBusy").toInt(), mostInChild);
    EXPECT_LE(php.value("maxBusy").toInt(), 6) << "the sum of both children's maxima";
    EXPECT_GT(php.value("waited").toInt(), 0);
    EXPECT_GT(php.value("waitedSeconds").toDouble(), 0);
    EXPECT_GT(lastMinute.value("waited").toInt(), 0);
    EXPECT_GT(lastMinute.value("waitP50").toDouble(), 0);
    EXPECT_GE(lastMinute.value("waitP99").toDouble(), lastMinute.value("waitP50").toDouble());
    for (const QJsonValue& value : now.value("processes").toArray()) {
        const QJsonObject process = value.toObject();
        EXPECT_GT(process.value("residentBytes").toInt(), 0);
        // A process that has not served anything has no last request to compare.
        if (process.value("requests").toInt() > 0) {
            EXPECT_GT(process.value("lastDuration").toDouble(), 0.09);
            EXPECT_EQ(process.value("duration").toDouble(), process.value("lastDuration").toDouble());
            EXPECT_EQ(process.value("uri").toString(), "/busy.php?from=wrk") << "an idle process shows its last request";
        }
    }

    // The Prometheus text, through the reference parser.
    if (::access(PythonProgram, X_OK) == 0) {
        const veHttpResponse metrics = server.get("/vexo-status?metrics");
        ASSERT_EQ(metrics.status, 200);
        QProcess parser;
        parser.start(QString::fromUtf8(PythonProgram), {QStringLiteral("-c"), QString::fromUtf8(ParseMetrics)});
        parser.write(metrics.body);
        // The script reads its input to the end, so without this it would wait for more and never
        // finish.
        parser.closeWriteChannel();
        ASSERT_TRUE(parser.waitForFinished(60000));
        const QByteArray parsed = parser.readAllStandardOutput();
        const QByteArray errors = parser.readAllStandardError();
        // The parser package is optional on a developer's machine but required in CI. Any other
        // error of the script is caught by its exit code below.
        if (errors.contains("No module named 'prometheus_client'")) {
            if (vexoRunningInCi())
                ADD_FAILURE() << "python3-prometheus-client is missing";
        } else {
            ASSERT_EQ(parser.exitCode(), 0) << errors.constData() << metrics.body.left(2000).constData();
            // The parser names a counter's family without "_total".
            EXPECT_TRUE(parsed.contains("vexo_enabler_pool_requests counter")) << parsed.constData();
            EXPECT_TRUE(parsed.contains("vexo_enabler_pool_latency_seconds gauge")) << parsed.constData();
            for (const char* family :
                 {"vexo_enabler_pool_slow_requests counter", "vexo_enabler_pool_waited_requests counter",
                  "vexo_enabler_pool_waited_seconds counter", "vexo_enabler_pool_wait_seconds gauge",
                  "vexo_enabler_pool_max_busy_processes gauge", "vexo_enabler_pool_max_busy_processes_in_child gauge"})
                EXPECT_TRUE(parsed.contains(family)) << family << "\n" << parsed.constData();
            // Every PHP process has its own labelled series.
            for (int pid : processPids(now))
                EXPECT_TRUE(parsed.contains(QByteArray::number(pid))) << pid << "\n" << parsed.constData();
        }
    }

    // A process killed outright leaves the table.
    const QList<int> before = processPids(now);
    // Taking the first element of an empty list is not allowed, so the test stops here if there is
    // none.
    ASSERT_FALSE(before.isEmpty());
    const int victim = before.first();
    // SIGKILL cannot be caught, so the process has no chance to report its own end; its entry has
    // to go without its help.
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    // Looks for the pid and not for a smaller count, because a new process may take the place of
    // the killed one.
    now = waitForStatus(server, [&](const QJsonObject& s) { return !processPids(s).contains(victim); }, 30000, held);
    EXPECT_TRUE(held) << victim << " still shown";

    // The page for a person, rendered by a real browser.
    if (::access(ChromiumProgram, X_OK) != 0) {
        if (vexoRunningInCi())
            ADD_FAILURE() << ChromiumProgram << " is missing";
    } else {
        const QString url = QStringLiteral("http://127.0.0.1:%1/vexo-status").arg(server.port());
        const QString artefacts = QStringLiteral(VEXO_TEST_BUILD_DIR "/test-artefacts");
        QDir().mkpath(artefacts);
        const QString screenshot = artefacts + QStringLiteral("/vexo-status.png");
        // A picture left by an earlier run would satisfy the size check even if the browser wrote
        // nothing.
        QFile::remove(screenshot);
        // Chromium refuses to run as root with its sandbox on.
        const QStringList common{QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
                                 QStringLiteral("--disable-gpu"), QStringLiteral("--window-size=1200,900")};
        QProcess shot;
        shot.start(QString::fromUtf8(ChromiumProgram), common + QStringList{"--screenshot=" + screenshot, url});
        ASSERT_TRUE(shot.waitForFinished(120000));
        EXPECT_TRUE(QFileInfo(screenshot).size() > 0) << shot.readAllStandardError().constData();
        QProcess dom;
        // A second run of the browser prints the document as it stands after loading, so the
        // checks below see the markup as the browser understood it.
        dom.start(QString::fromUtf8(ChromiumProgram), common + QStringList{QStringLiteral("--dump-dom"), url});
        ASSERT_TRUE(dom.waitForFinished(120000));
        const QByteArray html = dom.readAllStandardOutput();
        EXPECT_TRUE(html.contains(QByteArray("<h2>Pool ") + PhpPool + "</h2>")) << html.left(2000).constData();
        EXPECT_TRUE(html.contains("<table class=\"processes\">")) << html.left(2000).constData();
        EXPECT_TRUE(html.contains("<svg")) << html.left(2000).constData();
        EXPECT_TRUE(html.contains("<th>request</th>")) << html.left(2000).constData();
        // The load is long over; the page still shows this because idle processes keep their last
        // request. The address holds no character that HTML has to escape, so it can be searched
        // for as it is.
        EXPECT_TRUE(html.contains("/busy.php?from=wrk")) << html.left(4000).constData();
    }
    ASSERT_TRUE(server.stop());
}

TEST_F(veApacheStatusTest, ShowsTheProcessorTimeAndPeakMemoryOfTheLastRequest)
{
    veApacheTestServer server;
    // 24 MiB held at once, and a loop that takes processor time.
    server.addSiteFile("heavy.php", "<?php $block = str_repeat('x', 24 << 20);\n"
                                    "$h = ''; for ($i = 0; $i < 200000; ++$i) { $h = md5($h . $i); }\n"
                                    "echo strlen($block), ' ', $h;\n");
    // A single process without extras, so the heavy request's figures have one place to appear.
    server.setSetting("VEXO_START", "1");
    server.setSetting("VEXO_EXTRA", "0");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());
    const veHttpResponse answer = server.get("/heavy.php?n=1");
    ASSERT_EQ(answer.status, 200) << answer.body.left(300).constData();
    // The script prints the length of its block first: 24 << 20 is 25165824.
    ASSERT_TRUE(answer.body.startsWith(QByteArray::number(24 << 20))) << answer.body.left(300).constData();

    bool held = false;
    // The answer may arrive before the processor time of its request is in the table, so the wait
    // is for an entry that has both the address and a value.
    const QJsonObject now = waitForStatus(
        server,
        [](const QJsonObject& s) {
            for (const QJsonValue& value : s.value("processes").toArray()) {
                if (value.toObject().value("uri").toString() == "/heavy.php?n=1" &&
                    !value.toObject().value("lastCpu").isNull())
                    return true;
            }
            return false;
        },
        30000, held);
    ASSERT_TRUE(held) << QJsonDocument(now).toJson().constData();
    for (const QJsonValue& value : now.value("processes").toArray()) {
        const QJsonObject process = value.toObject();
        if (process.value("uri").toString() != "/heavy.php?n=1")
            continue;
        // The block alone takes 24 MiB, so the peak cannot be lower.
        EXPECT_GE(process.value("lastPeakMemoryBytes").toInteger(), qint64(24) << 20)
            << QJsonDocument(process).toJson().constData();
        EXPECT_GT(process.value("lastCpu").toDouble(), 0);
        EXPECT_GT(process.value("lastCpuUser").toDouble(), 0) << "the loop runs in user mode";
        // The tolerance of two microseconds leaves room for the rounding of three figures that are
        // written separately.
        EXPECT_NEAR(process.value("lastCpu").toDouble(),
                    process.value("lastCpuUser").toDouble() + process.value("lastCpuSystem").toDouble(), 2e-6);
        std::printf("last request: %.1f MiB peak, %.3f s user + %.3f s system\n",
                    static_cast<double>(process.value("lastPeakMemoryBytes").toInteger()) / 1048576.0,
                    process.value("lastCpuUser").toDouble(), process.value("lastCpuSystem").toDouble());
    }
    const QByteArray metrics = server.get("/vexo-status?metrics").body;
    // The brace makes this match a sample with labels; the name alone would also be found in the
    // description lines of the format.
    EXPECT_TRUE(metrics.contains("vexo_enabler_process_last_request_cpu_seconds{")) << metrics.constData();
    EXPECT_TRUE(metrics.contains("vexo_enabler_process_last_request_peak_memory_bytes{")) << metrics.constData();
    ASSERT_TRUE(server.stop());
}

TEST_F(veApacheStatusTest, IdleProcessesAboveTheStartCountEnd)
{
    // The timeout is in seconds, written as the setting takes it. With one process at the start
    // and three extra there are 4 under load: a timeout of 2 brings them back to 1, while 0 leaves
    // all 4.
    struct Case
    {
        const char* idleTimeout;
        int processesAfterward;
    };
    for (const Case& c : {Case{"2", 1}, Case{"0", 4}}) {
        SCOPED_TRACE(std::string("idleTimeout ") + c.idleTimeout);
        veApacheTestServer server;
        addSite(server);
        server.setSetting("VEXO_START", "1");
        server.setSetting("VEXO_EXTRA", "3");
        server.setSetting("VEXO_IDLE_TIMEOUT", c.idleTimeout);
        ASSERT_TRUE(server.stage());
        ASSERT_TRUE(server.start());

        bool held = false;
        QJsonObject now;
        {
            // 16 clients against at most 4 processes force the pool up to its maximum.
            Wrk load(server, "/busy.php", 16, 5);
            now = waitForStatus(
                server, [](const QJsonObject& s) { return pool(s).value("processes").toInt() == 4; }, 30000, held);
            EXPECT_TRUE(held) << QJsonDocument(now).toJson().constData();
            // Within the scope, so that the processes are idle from here on and the clock below
            // starts after the load.
            ASSERT_TRUE(load.finish());
        }
        QElapsedTimer sinceLoad;
        sinceLoad.start();
        if (c.processesAfterward < 4) {
            // The processes idle for 2 s end; how long it took is reported,
            // not judged (the machine may be busy).
            now = waitForStatus(
                server,
                [&](const QJsonObject& s) {
                    // The remaining process must be idle too, so that one on its way out is not
                    // taken for it.
                    return pool(s).value("processes").toInt() == c.processesAfterward &&
                           pool(s).value("idle").toInt() == c.processesAfterward;
                },
                30000, held);
            EXPECT_TRUE(held) << QJsonDocument(now).toJson().constData();
            RecordProperty("seconds_back_at_start_count", static_cast<int>(sinceLoad.elapsed() / 1000));
            std::printf("back at %d process(es) %.1f s after the load\n", c.processesAfterward,
                        static_cast<double>(sinceLoad.elapsed()) / 1000.0);
            // The count alone would not tell why the processes ended; the log must give idleness
            // as the reason, with the configured 2 s.
            EXPECT_TRUE(server.enablerLogHas("idle for 2 s")) << server.enablerLog().right(2000).constData();
        } else {
            // Well past the time the other case needs: nobody ended.
            veApacheTestServer::sleepMs(6000);
            // Read once after three times the other case's timeout. Polling would prove nothing
            // here, since the expected count already holds at the start.
            now = status(server);
            EXPECT_EQ(pool(now).value("processes").toInt(), 4) << QJsonDocument(now).toJson().constData();
        }
        ASSERT_TRUE(server.stop());
    }
}

} // namespace
