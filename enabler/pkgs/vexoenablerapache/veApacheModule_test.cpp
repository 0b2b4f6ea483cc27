// The module inside a real Apache: each test stages a server with a small
// site of its own, starts /usr/sbin/apache2 on a free loopback port, sends
// it requests over HTTP and reads the answers and the logs. A few servers
// in all: one per test, each test running several cases against it.
#include "veApacheTestServer.h"

#include "vexoTestSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* ApacheProgram = "/usr/sbin/apache2";
constexpr const char* PhpCgiProgram = "/usr/bin/php-cgi8.2";

// Files and Apache directives of the case table: a static file, a file of
// the PHP type given to another handler, a file given to the enabler
// without a content type, and scripts for each kind of answer.
const char* const TableSite[][2] = {
    {"plain.txt", "plain text, served by Apache itself\n"},
    {"other.vx", "kept for another handler\n"},
    {"untyped.vexoraw", "<?php echo 'this script must never run';\n"},
    {"pid.php", "<?php\n"
                "if (isset($_GET['sleep'])) usleep((int)$_GET['sleep'] * 1000);\n"
                "echo getmypid();\n"},
    {"cookies.php", "<?php\n"
                    "setcookie('flavour', 'oat');\n"
                    "setcookie('flavour', 'rye');\n"
                    "echo 'two cookies';\n"},
    {"missing-no-body.php", "<?php\nhttp_response_code(404);\n"},
    {"missing-with-body.php", "<?php\nhttp_response_code(404);\necho 'no such page here';\n"},
    {"status-line.php", "<?php\nheader('Status: 404 Gone Fishing');\necho 'gone';\n"},
    {"numbered-lines.php", "<?php\nfor ($i = 0; $i < 131072; $i++) printf(\"%07d\\n\", $i);\n"},
    {"echo-md5.php", "<?php\n"
                     "$in = file_get_contents('php://input');\n"
                     "echo strlen($in), ' ', md5($in);\n"},
    // Counts the scripts running at once in @SCRATCH@/overlap as "running
    // started most". Each waits until a second one runs beside it (unless
    // every request of the batch has started), then stays a while longer,
    // so that a third would be seen too if one could run.
    {"overlap.php", "<?php\n"
                    "$n = (int)$_GET['n'];\n"
                    "$f = fopen('@SCRATCH@/overlap', 'c+');\n"
                    "function change($f, $delta) {\n"
                    "    flock($f, LOCK_EX);\n"
                    "    rewind($f);\n"
                    "    [$running, $started, $most] = array_map('intval', explode(' ', stream_get_contents($f) . ' 0 0 0'));\n"
                    "    $running += $delta;\n"
                    "    if ($delta > 0) $started++;\n"
                    "    $most = max($most, $running);\n"
                    "    ftruncate($f, 0);\n"
                    "    rewind($f);\n"
                    "    fwrite($f, \"$running $started $most\");\n"
                    "    fflush($f);\n"
                    "    flock($f, LOCK_UN);\n"
                    "    return [$running, $started];\n"
                    "}\n"
                    "change($f, 1);\n"
                    "for ($i = 0; $i < 250; $i++) {\n"
                    "    [$running, $started] = change($f, 0);\n"
                    "    if ($running >= 2 || $started >= $n) break;\n"
                    "    usleep(20000);\n"
                    "}\n"
                    "usleep(300000);\n"
                    "change($f, -1);\n"
                    "echo 'done';\n"},
    {"slow.php", "<?php\n"
                 "file_put_contents('@SCRATCH@/slow.pid', getmypid());\n"
                 "sleep(12);\n"
                 "echo 'late';\n"},
};

// The two Files blocks reach two different exits of handler(). other.vx has the PHP content type
// but another handler name, so the name comparison declines it and Apache serves the file.
// untyped.vexoraw has the enabler's handler name but no content type, so it ends in the 500 branch
// instead of being declined.
constexpr const char* TableApacheConfig = "AddType application/x-httpd-php .vx\n"
                                          "<Files \"other.vx\">\n"
                                          "    SetHandler other-handler\n"
                                          "</Files>\n"
                                          "<Files \"untyped.vexoraw\">\n"
                                          "    SetHandler vexo-enabler-script\n"
                                          "</Files>\n";

// The enabler logs this once for every request that reaches a PHP process.
constexpr const char* PhpContactLine = "is sending its info to the process.";

// One row of the case table: a request and what its answer must look like. The rows are run by
// runCaseTable, which tests status first, then one of the two body fields, then the row's own
// check.
struct Case
{
    const char* name;
    veHttpRequest request;
    int status;
    // The whole body when set; otherwise `bodyHas` must be in it.
    QByteArray body;
    // Looked at only when body is null. A row that leaves both empty, such as the one for pid.php,
    // has its body judged by check alone.
    QByteArray bodyHas;
    // Feeds the total that the tests compare with the number of PhpContactLine entries in the
    // enabler log. A wrong flag therefore does not fail its own row but the count at the end of
    // the test.
    bool reachesPhp;
    // May be null. An ASSERT inside the lambda returns from the lambda only, so the remaining rows
    // still run.
    std::function<void(const veHttpResponse&)> check;
};

// Builds the rows together with their large bodies. The expected MD5 and the numbered lines are
// computed here, so a row compares what the PHP script returns with a value worked out
// independently of it.
std::vector<Case> caseTable()
{
    // 1 << 20 is 1048576 bytes. They may start uninitialised because fillRange overwrites them
    // all: 1048576 / 4 gives 262144 values of four bytes each, with no remainder.
    QByteArray mebibyte(1 << 20, Qt::Uninitialized);
    // The fixed seed gives the same body in each run, so a failed upload can be repeated with
    // identical bytes.
    QRandomGenerator generator(20261215);
    generator.fillRange(reinterpret_cast<quint32*>(mebibyte.data()), mebibyte.size() / 4);
    const QByteArray md5 = QCryptographicHash::hash(mebibyte, QCryptographicHash::Md5).toHex();

    // 1 MiB of numbered lines: a lost, doubled or misplaced piece shows.
    QByteArray numberedLines;
    numberedLines.reserve(1 << 20);
    for (int i = 0; i < 131072; ++i)
        numberedLines += QByteArray::number(i).rightJustified(7, '0') + '\n';

    // An empty pair of braces in the body column makes a null QByteArray, which means that the
    // exact body is not compared. An empty string literal would not be null and would demand an
    // answer without any body.
    return {
        {"a static file is left to Apache", {"GET", "/plain.txt", {}}, 200, "plain text, served by Apache itself\n",
         {}, false, nullptr},
        {"a file of the PHP type under another handler name is declined", {"GET", "/other.vx", {}}, 200,
         "kept for another handler\n", {}, false, nullptr},
        {"our handler without a content type answers 500, never the source", {"GET", "/untyped.vexoraw", {}}, 500,
         {}, "Internal Server Error", false, nullptr},
        {"a missing script is 404 before any PHP process", {"GET", "/no-such-script.php", {}}, 404, {}, "Not Found",
         false, nullptr},
        {"a script runs", {"GET", "/pid.php", {}}, 200, {}, {}, true,
         [](const veHttpResponse& r) {
             // toInt accepts the text only when all of it is a number, so a PHP warning printed in
             // front of the process id makes it return 0 and fails both expectations.
             bool number = false;
             EXPECT_GT(r.body.toInt(&number), 0) << r.body.constData();
             EXPECT_TRUE(number) << r.body.constData();
         }},
        {"two cookies of one name both arrive", {"GET", "/cookies.php", {}}, 200, "two cookies", {}, true,
         [](const veHttpResponse& r) {
             const QList<QByteArray> cookies = r.headerValues("Set-Cookie");
             // Fatal on purpose: the next lines index both entries, which would be out of range if
             // one cookie had replaced the other on the way.
             ASSERT_EQ(cookies.size(), 2);
             EXPECT_TRUE(cookies[0].startsWith("flavour=oat")) << cookies[0].constData();
             EXPECT_TRUE(cookies[1].startsWith("flavour=rye")) << cookies[1].constData();
         }},
        {"a 404 without a body gets Apache's own page", {"GET", "/missing-no-body.php", {}}, 404, {},
         "The requested URL was not found on this server.", true, nullptr},
        {"a 404 with a body sends the script's body", {"GET", "/missing-with-body.php", {}}, 404,
         "no such page here", {}, true, nullptr},
        {"a status with a reason keeps its status line", {"GET", "/status-line.php", {}}, 404, "gone", {}, true,
         [](const veHttpResponse& r) { EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Gone Fishing"); }},
        {"a 1 MiB request body arrives whole", {"POST", "/echo-md5.php", mebibyte}, 200, "1048576 " + md5, {}, true,
         nullptr},
        {"a 1 MiB answer arrives whole and in order", {"GET", "/numbered-lines.php", {}}, 200, numberedLines, {}, true,
         nullptr},
    };
}

// Runs the table against `server`; returns how many requests reached PHP.
int runCaseTable(veApacheTestServer& server)
{
    // Counts the rows marked reachesPhp, seven of the eleven. The checks in the loop do not end
    // the function, so a failed row neither hides the later ones nor makes the count too small.
    int phpRequests = 0;
    for (const Case& c : caseTable()) {
        SCOPED_TRACE(c.name);
        const veHttpResponse response = server.request(c.request);
        EXPECT_TRUE(response.error.isEmpty()) << response.error.constData();
        EXPECT_EQ(response.status, c.status) << response.body.left(500).constData();
        // Tests isNull and not isEmpty, so that a row can ask for an exactly empty body.
        if (!c.body.isNull()) {
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both values on a mismatch,
            // up to a mebibyte each. The sizes and the first 300 bytes are enough to tell a cut
            // answer from a wrong one.
            EXPECT_TRUE(response.body == c.body) << "got " << response.body.size() << " bytes, wanted "
                                                 << c.body.size() << ": " << response.body.left(300).constData();
        } else if (!c.bodyHas.isEmpty()) {
            EXPECT_TRUE(response.body.contains(c.bodyHas)) << response.body.left(500).constData();
        }
        if (c.check)
            c.check(response);
        if (c.reachesPhp)
            ++phpRequests;
    }
    return phpRequests;
}

// Common ground of the module tests and base of the fault tests below. It holds no server: each
// test creates its own, adds files and settings, then calls stage() and start() in that order, so
// no state passes from one test to another.
class veApacheModuleTest : public ::testing::Test
{
protected:
    // Runs before each test body, so a missing program is noticed before any server is staged.
    // Derived fixtures inherit the check.
    void SetUp() override
    {
        VEXO_REQUIRE_PROGRAM(ApacheProgram);
        VEXO_REQUIRE_PROGRAM(PhpCgiProgram);
    }

    // Called before stage() by its users. The PhpContactLine counts depend on the verbosity set
    // here, so a test that counts those lines without this site has to set the verbosity itself.
    void addSite(veApacheTestServer& server)
    {
        for (const auto& file : TableSite)
            server.addSiteFile(file[0], file[1]);
        server.setSetting("VEXO_EXTRA_CONFIG", TableApacheConfig);
        // Debug lines show which requests reached a PHP process.
        server.setSetting("VEXO_VERBOSITY", "3");
    }

    // Stops the server while a script runs. The child must still end within
    // the time Apache gives it, and take its PHP processes with it. (PHP
    // cuts the script's sleep short when asked to end, so the client may
    // even get its answer.)
    static ::testing::AssertionResult stopWhileAScriptRuns(veApacheTestServer& server)
    {
        // The request needs its own thread because get() waits for an answer, while the stop must
        // happen during the script. slow.php writes slow.pid before it sleeps, so the file shows
        // that the script is running. A slow.pid left by an earlier request would end the wait at
        // once, so slow.php must not have run before on this server.
        std::thread client([&] { server.get("/slow.php"); });
        const bool running = veApacheTestServer::waitFor(
            [&] { return QFile::exists(QFile::decodeName(server.scratchDirectory() + "/slow.pid")); }, 30000);
        ::testing::AssertionResult stopped = server.stop();
        // Joined before either return, since destroying a thread that is still joinable ends the
        // whole test program. For the same reason the server is stopped even when the script did
        // not start: the stop releases a client that is still waiting.
        client.join();
        if (!running)
            return ::testing::AssertionFailure() << "slow.php did not start";
        return stopped;
    }

    static void expectNoSourceSent(const veApacheTestServer& server)
    {
        const QList<QByteArray> leaks = server.responsesContaining("<?php");
        // The streamed text is evaluated only when the expectation fails, so first() is not called
        // on an empty list.
        EXPECT_TRUE(leaks.isEmpty()) << "PHP source sent: " << leaks.first().left(300).constData();
    }
};

// Leaves VEXO_MODE unset. Besides the answers it checks the log: seven table rows reach PHP and
// slow.php adds one, so eight contact lines are expected. One more would mean that a request which
// should have been refused or declined was handed to a PHP process.
TEST_F(veApacheModuleTest, CaseTableInSynchronousMode)
{
    veApacheTestServer server;
    addSite(server);
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());

    // Kept as a running total, because each later request to a script adds a contact line of its
    // own. A new request in this test has to be added here as well.
    int phpRequests = runCaseTable(server);
    expectNoSourceSent(server);

    ASSERT_TRUE(stopWhileAScriptRuns(server));
    ++phpRequests;

    // Declined, static, untyped and missing files never reached PHP.
    EXPECT_EQ(server.enablerLog().count(PhpContactLine), phpRequests);
    // Proves that the 500 for untyped.vexoraw came from the missing content type and not from one
    // of the handler's later checks, which answer with the same status.
    EXPECT_TRUE(server.enablerLog().contains("Bad content type found for \"vexo-enabler-script\" handler."));
}

// Runs the same table through worker threads, where the handler queues the request and its Apache
// thread waits for the completion. With two workers and six PHP processes, a third script running
// at once could only mean that a request got round the workers.
TEST_F(veApacheModuleTest, CaseTableInAsynchronousModeRunsAtMostTwoScriptsAtOnce)
{
    veApacheTestServer server;
    addSite(server);
    server.setSetting("VEXO_MODE", "async");
    server.setSetting("VEXO_WORKERS", "2");
    // Enough PHP processes that only the workers can limit the overlap.
    server.setSetting("VEXO_START", "6");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());

    int phpRequests = runCaseTable(server);

    // Also passed to overlap.php as n, which lets the last script go on alone once all six have
    // started. Without that it would wait for a partner until its 250 pauses of 20 ms, about five
    // seconds, were over.
    constexpr int Batch = 6;
    // Sized before the threads start and not resized while they run, so each thread can write its
    // own element without a lock.
    std::vector<veHttpResponse> answers(Batch);
    std::vector<std::thread> clients;
    for (int i = 0; i < Batch; ++i)
        clients.emplace_back([&, i] { answers[i] = server.get("/overlap.php?n=" + QByteArray::number(Batch)); });
    for (std::thread& client : clients)
        client.join();
    phpRequests += Batch;
    for (const veHttpResponse& answer : answers) {
        EXPECT_EQ(answer.status, 200) << answer.error.constData() << answer.body.left(300).constData();
        EXPECT_EQ(answer.body, "done");
    }
    // The script keeps three numbers in this file under a lock. After six finished requests none
    // is running, six have started and the most seen together is two, hence 0 6 2. A last number
    // of 1 would mean that the requests ran one after another, a 3 that the worker limit did not
    // hold.
    QFile overlap(QFile::decodeName(server.scratchDirectory() + "/overlap"));
    ASSERT_TRUE(overlap.open(QIODevice::ReadOnly));
    // running, started, most at once
    EXPECT_EQ(overlap.readAll(), "0 6 2");

    expectNoSourceSent(server);
    ASSERT_TRUE(stopWhileAScriptRuns(server));
    ++phpRequests;
    EXPECT_EQ(server.enablerLog().count(PhpContactLine), phpRequests);
}

TEST_F(veApacheModuleTest, RecoversFromSlowAndKilledProcessesAndGracefulRestart)
{
    veApacheTestServer server;
    addSite(server);
    // The configuration wants the request time-out above the connection
    // time-out, which leaves a new PHP process ample time to start on a
    // loaded machine.
    server.setSetting("VEXO_CONNECTION_TIMEOUT", "5");
    server.setSetting("VEXO_REQUEST_TIMEOUT", "6");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());

    {
        SCOPED_TRACE("a script slower than the request time-out");
        const veHttpResponse slow = server.get("/slow.php");
        EXPECT_EQ(slow.status, 503) << slow.error.constData() << slow.body.left(300).constData();
        QFile pidFile(QFile::decodeName(server.scratchDirectory() + "/slow.pid"));
        ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
        const QByteArray slowPid = pidFile.readAll();
        for (int i = 0; i < 4; ++i) {
            const veHttpResponse next = server.get("/pid.php");
            EXPECT_EQ(next.status, 200) << next.error.constData() << next.body.left(300).constData();
            EXPECT_NE(next.body, slowPid) << "the process still busy with the slow script served a request";
        }
    }

    {
        SCOPED_TRACE("kill -9 of a PHP process under load");
        std::atomic<bool> loading{true};
        std::atomic<int> answered{0};
        std::atomic<pid_t> lastPid{0};
        std::mutex failuresLock;
        QList<QByteArray> failures;
        std::vector<std::thread> clients;
        for (int i = 0; i < 4; ++i)
            clients.emplace_back([&] {
                while (loading) {
                    const veHttpResponse r = server.get("/pid.php?sleep=20");
                    if (r.status == 200) {
                        lastPid = r.body.toInt();
                    } else {
                        // A request on the killed process may fail; one
                        // that gets no answer at all may not.
                        std::lock_guard<std::mutex> guard(failuresLock);
                        failures.push_back(QByteArray::number(r.status) + ' ' + r.error + ' ' + r.body.left(200));
                    }
                    ++answered;
                }
            });
        const bool loaded = veApacheTestServer::waitFor([&] { return answered >= 8; }, 60000);
        const pid_t victim = lastPid;
        const bool killed = loaded && server.phpProcesses().contains(victim) && ::kill(victim, SIGKILL) == 0;
        const int answeredAtKill = answered;
        const bool loadedOn = veApacheTestServer::waitFor([&] { return answered >= answeredAtKill + 16; }, 60000);
        loading = false;
        for (std::thread& client : clients)
            client.join();
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(killed) << "pid " << victim;
        EXPECT_TRUE(loadedOn);
        for (const QByteArray& failure : failures)
            EXPECT_TRUE(failure.startsWith("500 ") || failure.startsWith("503 ")) << failure.constData();

        for (int i = 0; i < 10; ++i) {
            const veHttpResponse later = server.get("/pid.php");
            EXPECT_EQ(later.status, 200) << later.error.constData() << later.body.left(300).constData();
            EXPECT_NE(later.body.toInt(), victim);
        }
        const QByteArray exitLine = "PHP process " + QByteArray::number(victim) + " from the";
        EXPECT_TRUE(veApacheTestServer::waitFor([&] { return server.enablerLog().contains(exitLine); }, 15000))
            << server.enablerLog().right(3000).constData();
    }

    {
        SCOPED_TRACE("graceful restart");
        // Once the pool has taken in the killed process's successor: a
        // process of this generation that started later would pass for one
        // of the next.
        ASSERT_FALSE(server.waitForIdlePhpProcesses(2, 30000).isEmpty()) << server.enablerLog().right(3000).constData();
        const QList<pid_t> before = server.phpProcesses();
        ASSERT_FALSE(before.isEmpty());
        ASSERT_EQ(::kill(server.pid(), SIGUSR1), 0);
        // Every request is answered while the new generation takes over,
        // and the old generation's PHP processes end with their child.
        bool renewed = false;
        for (int i = 0; i < 200 && !renewed; ++i) {
            const veHttpResponse r = server.get("/pid.php");
            ASSERT_EQ(r.status, 200) << r.error.constData() << r.body.left(300).constData();
            renewed = !before.contains(r.body.toInt());
            if (!renewed)
                veApacheTestServer::sleepMs(100);
        }
        EXPECT_TRUE(renewed) << "no PHP process of the new generation answered";
        EXPECT_TRUE(veApacheTestServer::waitFor(
            [&] {
                for (pid_t pid : before)
                    if (veApacheTestServer::isAlive(pid))
                        return false;
                return true;
            },
            15000));
    }

    expectNoSourceSent(server);
    ASSERT_TRUE(server.stop());
}

TEST_F(veApacheModuleTest, ConfigurationFaults)
{
    veApacheTestServer server;
    server.addSiteFile("plain.txt", "plain\n");
    server.addSiteFile("pid.php", "<?php echo getmypid();\n");
    ASSERT_TRUE(server.stage());

    QFile conf(QFile::decodeName(server.confPath()));
    ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
    const QByteArray original = conf.readAll();
    conf.close();
    auto rewrite = [&](const QByteArray& text) {
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
        conf.write(text);
        conf.close();
    };
    const QByteArray xmlPath = server.runDirectory() + "/conf/vexo-enabler.xml";
    const QByteArray missingPath = server.runDirectory() + "/conf/missing.xml";

    QByteArray output;
    EXPECT_TRUE(server.checkConfiguration(output)) << output.constData();

    {
        SCOPED_TRACE("a second VexoEnablerConfig line");
        rewrite(original + "\nVexoEnablerConfig \"" + missingPath + "\"\n");
        EXPECT_FALSE(server.checkConfiguration(output));
        EXPECT_TRUE(output.contains("VexoEnablerConfig " + missingPath + ": already defined as \"" + xmlPath + "\""))
            << output.constData();
    }

    // A configuration path naming no file stops the check and the start:
    // veApacheConfigCheck_test.cpp.

    {
        SCOPED_TRACE("asynchronous mode without worker threads");
        veApacheTestServer noWorkers;
        noWorkers.addSiteFile("pid.php", "<?php echo getmypid();\n");
        noWorkers.setSetting("VEXO_MODE", "async");
        noWorkers.setSetting("VEXO_WORKERS", "0");
        ASSERT_TRUE(noWorkers.stage());
        ASSERT_TRUE(noWorkers.start());
        const veHttpResponse script = noWorkers.get("/pid.php");
        EXPECT_EQ(script.status, 500) << script.body.left(300).constData();
        expectNoSourceSent(noWorkers);
        ASSERT_TRUE(noWorkers.stop());
        EXPECT_TRUE((noWorkers.errorLog() + noWorkers.enablerLog()).contains("Unable to start thread pool"))
            << noWorkers.errorLog().constData() << noWorkers.enablerLog().constData();
    }
}

// --- Misbehaving clients and scripts -------------------------------------------

// A client on a raw socket, for what the test client will not do: trickle
// a body, leave half-way, read an answer that never ends properly.
class RawClient
{
public:
    // Does not throw. If the socket or the connection fails, connected() stays false, and the
    // tests assert it before they send.
    explicit RawClient(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(); }

    bool connected() const { return m_connected; }
    bool send(const QByteArray& bytes)
    {
        // MSG_NOSIGNAL turns a write to a connection closed by the server into a failed call.
        // Without it SIGPIPE would end the test program. A partial write also counts as failure.
        return ::send(m_fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // Whether the server has answered or closed (without waiting).
    bool answered()
    {
        pollfd p{m_fd, POLLIN, 0};
        // The time-out of 0 makes poll return at once. A closed or broken connection also gives a
        // positive result, because poll reports those states even though only POLLIN was asked
        // for.
        return ::poll(&p, 1, 0) > 0;
    }
    // What arrives until `text` (when not empty) is among it, the server
    // closes, or `timeoutMs` passes.
    QByteArray readUntil(const QByteArray& text, int timeoutMs)
    {
        QByteArray answer;
        // Waits in rounds of up to 100 ms, so 10000 gives at most 100 rounds. The search covers
        // all that has arrived so far, so a text split between two reads is still found.
        for (int waited = 0; waited < timeoutMs && (text.isEmpty() || !answer.contains(text)); waited += 100) {
            pollfd p{m_fd, POLLIN, 100};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            // Zero means that the server closed the connection, a negative value an error such as
            // a reset. Either way, what arrived before is returned.
            if (got <= 0)
                break;
            answer.append(buffer, static_cast<qsizetype>(got));
        }
        return answer;
    }
    // Everything until the server closes or `timeoutMs` passes.
    QByteArray readAll(int timeoutMs) { return readUntil(QByteArray(), timeoutMs); }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        // Makes a second call harmless: a test may close early to play a leaving client, and the
        // destructor calls close() again without hitting a descriptor that has been reused
        // meanwhile.
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// curl's exit code and what it printed for -w.
std::pair<int, QByteArray> runCurl(const QStringList& arguments)
{
    // The body goes to /dev/null, which leaves the -w text alone on standard output. That fixed -o
    // serves one URL only: curl pairs the options with the URLs in order, so a caller with two
    // URLs passes another.
    QProcess curl;
    curl.start(QStringLiteral("/usr/bin/curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-o"),
                                                           QStringLiteral("/dev/null")} + arguments);
    if (!curl.waitForFinished(60000)) {
        curl.kill();
        // Waits for the killed program to be gone before the QProcess is destroyed. The -1
        // returned next is not an exit code of curl, so it cannot be mistaken for one.
        curl.waitForFinished();
        return {-1, QByteArray()};
    }
    return {curl.exitStatus() == QProcess::NormalExit ? curl.exitCode() : -1, curl.readAllStandardOutput()};
}

// curl with `input` on its standard input: its exit code and what it
// wrote to its standard output.
std::pair<int, QByteArray> runCurlWithInput(const QStringList& arguments, const QByteArray& input)
{
    QProcess curl;
    curl.start(QStringLiteral("/usr/bin/curl"), QStringList{QStringLiteral("-s")} + arguments);
    if (!curl.waitForStarted(60000))
        return {-1, QByteArray()};
    curl.write(input);
    curl.closeWriteChannel();
    if (!curl.waitForFinished(60000)) {
        curl.kill();
        curl.waitForFinished();
        return {-1, QByteArray()};
    }
    return {curl.exitStatus() == QProcess::NormalExit ? curl.exitCode() : -1, curl.readAllStandardOutput()};
}

const char* const FaultSite[][2] = {
    {"pid.php", "<?php\n"
                "if (isset($_GET['sleep'])) usleep((int)$_GET['sleep'] * 1000);\n"
                "echo getmypid();\n"},
    {"echo-md5.php", "<?php\n"
                     "$in = file_get_contents('php://input');\n"
                     "echo strlen($in), ' ', md5($in);\n"},
    // 64 KiB under a success status, then nothing until the request time-out.
    {"broken.php", "<?php\n"
                   "echo str_repeat('x', 65536);\n"
                   "flush();\n"
                   "sleep(30);\n"},
    {"server-error.php", "<?php\n"
                         "http_response_code(507);\n"
                         "echo 'disk full';\n"},
    {"auth.php", "<?php\n"
                 "header('WWW-Authenticate: Basic realm=\"vexo\"');\n"
                 "setcookie('seen', 'yes');\n"
                 "http_response_code(401);\n"},
    {"err.php", "<?php\n"
                "echo 'error page for ', $_SERVER['REDIRECT_URL'] ?? '?';\n"},
    {"slow.php", "<?php\n"
                 "file_put_contents('@SCRATCH@/slow.pid', getmypid());\n"
                 "sleep(12);\n"
                 "echo 'late';\n"},
    // Leaves a mark of each run, then kills its own process.
    {"die.php", "<?php\n"
                "file_put_contents('@SCRATCH@/die.runs', getmypid() . \"\\n\", FILE_APPEND);\n"
                "posix_kill(getmypid(), SIGKILL);\n"
                "sleep(5);\n"},
    {"flush.php", "<?php\n"
                  "echo 'first part';\n"
                  "flush();\n"
                  "sleep(1);\n"
                  "echo 'second part';\n"},
    // Restarts every PHP process through the utilities extension.
    {"restart.php", "<?php\n"
                    "var_export(vexo_restart_php());\n"},
    // The process and the connection it serves this request on (the
    // sockets it holds besides its listening one).
    {"connection.php", "<?php\n"
                       "$sockets = [];\n"
                       "foreach (scandir('/proc/self/fd') as $fd) {\n"
                       "    if ($fd === '.' || $fd === '..' || $fd === '0') continue;\n"
                       "    $target = @readlink(\"/proc/self/fd/$fd\");\n"
                       "    if ($target !== false && str_starts_with($target, 'socket:')) $sockets[] = $target;\n"
                       "}\n"
                       "echo getmypid(), ' ', implode(',', $sockets);\n"},
};

class veApacheModuleFaultTest : public veApacheModuleTest
{
protected:
    void addFaultSite(veApacheTestServer& server)
    {
        for (const auto& file : FaultSite)
            server.addSiteFile(file[0], file[1]);
        // Makes Apache redirect a 404 internally to err.php. That second pass goes through
        // handler() like any other script, and so needs a PHP process too.
        server.setSetting("VEXO_EXTRA_CONFIG", "ErrorDocument 404 /err.php\n");
    }

    // The access log's lines for `path`, once there are `expected` of them
    // (or the wait ran out).
    static QList<QByteArray> accessLines(const veApacheTestServer& server, const QByteArray& path,
                                         qsizetype expected = 1)
    {
        server.accessLogHas(" " + path + " ", expected);
        QList<QByteArray> lines;
        for (const QByteArray& line : server.accessLog().split('\n'))
            if (line.contains(" " + path + " "))
                lines.append(line);
        return lines;
    }
};

// One PHP process and short time-outs, so that anything holding the process
// or stranding a request shows.
TEST_F(veApacheModuleFaultTest, ClientsAndScriptsThatMisbehave)
{
    VEXO_REQUIRE_PROGRAM("/usr/bin/curl");
    veApacheTestServer server;
    addFaultSite(server);
    server.setSetting("VEXO_START", "1");
    server.setSetting("VEXO_EXTRA", "0");
    server.setSetting("VEXO_CONNECTION_TIMEOUT", "3");
    server.setSetting("VEXO_REQUEST_TIMEOUT", "4");
    server.setSetting("VEXO_VERBOSITY", "2");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    const QByteArray firstPid = server.get("/pid.php").body;
    ASSERT_GT(firstPid.toInt(), 0);

    {
        SCOPED_TRACE("an answer broken after its first bytes is a broken transfer, not a 200");
        const auto [exitCode, written] = runCurl({QStringLiteral("-w"), QStringLiteral("%{http_code} %{size_download}"),
                                                  base + QStringLiteral("/broken.php")});
        EXPECT_EQ(exitCode, 18) << written.constData();
        EXPECT_TRUE(written.startsWith("200 ")) << written.constData();
        const QList<QByteArray> lines = accessLines(server, "/broken.php");
        ASSERT_EQ(lines.size(), 1) << server.accessLog().constData();
        EXPECT_FALSE(lines[0].contains(" 200 ")) << lines[0].constData();
    }

    {
        SCOPED_TRACE("a whole answer with a 5xx status keeps the connection");
        const auto [exitCode, written] =
            runCurl({QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                     QStringLiteral("%{http_code}:%{num_connects} "), base + QStringLiteral("/server-error.php"),
                     base + QStringLiteral("/server-error.php")});
        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(written, "507:1 507:0 ");
    }

    {
        SCOPED_TRACE("an error answer without a body keeps the script's headers");
        const veHttpResponse r = server.get("/auth.php");
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.headerValues("WWW-Authenticate"), QList<QByteArray>{"Basic realm=\"vexo\""});
        ASSERT_EQ(r.headerValues("Set-Cookie").size(), 1);
        EXPECT_TRUE(r.headerValues("Set-Cookie")[0].startsWith("seen=yes"));
    }

    {
        SCOPED_TRACE("an error document for a POST runs");
        const veHttpResponse r = server.request({"POST", "/no-such-script.php", "name=value&other=1"});
        EXPECT_EQ(r.status, 404) << r.body.left(300).constData();
        EXPECT_EQ(r.body, "error page for /no-such-script.php");
    }

    // The broken answer above timed out, and its process was replaced.
    const QByteArray pid = server.get("/pid.php").body;
    ASSERT_GT(pid.toInt(), 0);
    const int askedToEnd = static_cast<int>(server.enablerLog().count("Asking PHP process"));
    {
        SCOPED_TRACE("a body trickled slower than the request time-out is answered 408 without holding the process");
        RawClient trickle(server.port());
        ASSERT_TRUE(trickle.connected());
        ASSERT_TRUE(trickle.send("POST /echo-md5.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12\r\n\r\n"));
        std::thread other([&] {
            veApacheTestServer::sleepMs(1500);
            const veHttpResponse r = server.get("/pid.php");
            EXPECT_EQ(r.status, 200) << "a request beside the slow client";
            EXPECT_EQ(r.body, pid);
        });
        for (int i = 0; i < 12 && !trickle.answered(); ++i) {
            if (!trickle.send("a"))
                break;
            veApacheTestServer::sleepMs(1000);
        }
        const QByteArray answer = trickle.readAll(10000);
        other.join();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 408")) << answer.left(200).constData();
        // The healthy process was kept.
        EXPECT_EQ(server.get("/pid.php").body, pid);
    }

    {
        SCOPED_TRACE("a client leaving half-way through its upload costs no process");
        RawClient upload(server.port());
        ASSERT_TRUE(upload.connected());
        ASSERT_TRUE(upload.send("POST /echo-md5.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n" +
                                QByteArray(200000, 'u')));
        veApacheTestServer::sleepMs(300);
        upload.close();
        EXPECT_TRUE(veApacheTestServer::waitFor(
            [&] { return server.enablerLog().contains("The client went away while sending its request body."); },
            15000))
            << server.enablerLog().right(2000).constData();
        const veHttpResponse after = server.get("/pid.php");
        EXPECT_EQ(after.status, 200) << after.body.left(300).constData();
        EXPECT_EQ(after.body, pid);
        EXPECT_EQ(server.enablerLog().count("Asking PHP process"), askedToEnd) << server.enablerLog().constData();
    }

    {
        SCOPED_TRACE("a script that kills its process on a kept connection runs once and is answered 500");
        const veHttpResponse r = server.get("/die.php");
        EXPECT_EQ(r.status, 500) << r.body.left(300).constData();
        QFile runs(QFile::decodeName(server.scratchDirectory() + "/die.runs"));
        ASSERT_TRUE(runs.open(QIODevice::ReadOnly));
        EXPECT_EQ(runs.readAll(), pid + '\n') << "the script ran on one process only";
        const veHttpResponse after = server.get("/pid.php");
        EXPECT_EQ(after.status, 200) << after.body.left(300).constData();
        EXPECT_NE(after.body, pid);
    }

    {
        SCOPED_TRACE("a script that restarts every PHP process is answered, and so is the request right after it");
        const QByteArray before = server.get("/pid.php").body;
        const veHttpResponse r = server.get("/restart.php");
        EXPECT_EQ(r.status, 200) << r.body.left(300).constData();
        EXPECT_EQ(r.body, "true");
        // The restarting process ends after its answer, its kept
        // connection still open for a moment.
        const veHttpResponse after = server.get("/pid.php");
        EXPECT_EQ(after.status, 200) << after.body.left(300).constData() << server.enablerLog().right(2000).constData();
        EXPECT_NE(after.body, before);
    }

    expectNoSourceSent(server);
    ASSERT_TRUE(server.stop());
}

// A PHP process keeps its connection across requests; one killed while its
// kept connection is idle costs no failed request.
TEST_F(veApacheModuleFaultTest, ConnectionsAreKeptAcrossRequests)
{
    veApacheTestServer server;
    addFaultSite(server);
    server.setSetting("VEXO_START", "1");
    server.setSetting("VEXO_EXTRA", "0");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());
    // The body is the process id followed by the sockets the script finds open, leaving out
    // descriptor 0, the listening one. A socket's number in /proc belongs to that one socket, so
    // equal bodies mean the same process and the same connection.
    const veHttpResponse first = server.get("/connection.php");
    ASSERT_EQ(first.status, 200);
    EXPECT_TRUE(first.body.contains("socket:[")) << first.body.constData();
    for (int i = 0; i < 20; ++i) {
        const veHttpResponse again = server.get("/connection.php");
        EXPECT_EQ(again.body, first.body) << "one process, one accepted connection";
    }

    {
        SCOPED_TRACE("a script's flush() reaches the client before the script goes on");
        RawClient client(server.port());
        ASSERT_TRUE(client.connected());
        // Connection: close makes the server end the connection after the answer, which is what
        // lets readAll return without using up its 30 seconds.
        ASSERT_TRUE(client.send("GET /flush.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        const QByteArray early = client.readUntil("first part", 30000);
        EXPECT_TRUE(early.contains("first part")) << early.constData();
        // The script sleeps for one second between its parts and readUntil returns once the first
        // is there. Finding both at this point would mean that the output was held back somewhere
        // on the way.
        EXPECT_FALSE(early.contains("second part")) << "the two parts arrived together";
        const QByteArray rest = client.readAll(30000);
        EXPECT_TRUE(rest.contains("second part")) << rest.constData();
    }

    const pid_t process = first.body.split(' ')[0].toInt();
    ASSERT_EQ(::kill(process, SIGKILL), 0);
    // Waits until the process is really gone, so that the next request meets a kept connection
    // whose other end is dead and not one that is just closing.
    ASSERT_TRUE(veApacheTestServer::waitFor([&] { return !veApacheTestServer::isAlive(process); }, 10000));
    for (int i = 0; i < 5; ++i) {
        const veHttpResponse after = server.get("/connection.php");
        EXPECT_EQ(after.status, 200) << after.body.left(300).constData();
        // The added space ends the number, so the id 123 does not match an answer from process
        // 1234.
        EXPECT_FALSE(after.body.startsWith(QByteArray::number(process) + ' '));
    }
    ASSERT_TRUE(server.stop());
}

// Things that go right are not logged as errors: a restart of every PHP
// process (the request after it meets a kept connection its process has
// shut, and goes to another), and the stop of the server.
TEST_F(veApacheModuleFaultTest, RestartAndStopLeaveNoErrorLine)
{
    veApacheTestServer server;
    addFaultSite(server);
    server.setSetting("VEXO_START", "3");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "restart " << round);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(server.get("/pid.php").status, 200);
        const veHttpResponse restart = server.get("/restart.php");
        EXPECT_EQ(restart.status, 200) << restart.body.left(300).constData();
        EXPECT_EQ(restart.body, "true");
        for (int i = 0; i < 6; ++i) {
            const veHttpResponse r = server.get("/pid.php");
            EXPECT_EQ(r.status, 200) << r.body.left(300).constData();
        }
    }
    ASSERT_TRUE(server.stop());
    const QByteArray log = server.enablerLog();
    EXPECT_FALSE(log.contains("Error: ")) << log.constData();
}

// SIGTERM from outside to each PHP process in turn, while eight clients
// keep every process busy part of the time: whether the process waits on
// its kept connection or is in a request, no request fails because it was
// sent to a process about to end.
TEST_F(veApacheModuleFaultTest, ProcessesEndedFromOutsideUnderLoadCostNoRequest)
{
    veApacheTestServer server;
    addFaultSite(server);
    server.setSetting("VEXO_START", "10");
    server.setSetting("VEXO_EXTRA", "0");
    // Processes end only when they are told to.
    server.setSetting("VEXO_MAX_REQUESTS", "1000000");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(veApacheTestServer::waitFor([&] { return server.phpProcesses().size() == 10; }, 60000));
    const QList<pid_t> original = server.phpProcesses();

    std::atomic<bool> loading{true};
    std::atomic<int> answered{0};
    std::mutex failuresLock;
    QList<QByteArray> failures;
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] {
            while (loading) {
                const veHttpResponse r = server.get("/pid.php?sleep=5");
                if (r.status != 200) {
                    std::lock_guard<std::mutex> guard(failuresLock);
                    failures.push_back(QByteArray::number(r.status) + ' ' + r.error + ' ' + r.body.left(200));
                }
                ++answered;
            }
        });
    bool allEnded = true;
    for (pid_t victim : original) {
        const int before = answered;
        ASSERT_TRUE(veApacheTestServer::waitFor([&] { return answered >= before + 20; }, 60000)) << "the load runs";
        ASSERT_EQ(::kill(victim, SIGTERM), 0);
        allEnded = veApacheTestServer::waitFor([&] { return !veApacheTestServer::isAlive(victim); }, 30000) &&
                   allEnded;
    }
    const int atLastKill = answered;
    EXPECT_TRUE(veApacheTestServer::waitFor([&] { return answered >= atLastKill + 50; }, 60000));
    loading = false;
    for (std::thread& client : clients)
        client.join();
    EXPECT_TRUE(allEnded) << "every process asked to end did";
    EXPECT_TRUE(failures.isEmpty()) << failures.size() << " failed, first: " << failures.first().constData() << "\n"
                                    << server.enablerLog().right(3000).constData();
    for (pid_t pid : server.phpProcesses())
        EXPECT_FALSE(original.contains(pid));
    ASSERT_TRUE(server.stop());
}

// With one process that ends after every second request, requests that
// queue behind it are served by its successor, never left to time out.
TEST_F(veApacheModuleFaultTest, WaitersAreServedWhenTheOnlyProcessRetires)
{
    // Three rounds of three requests make nine. With a process ending after every second one, it
    // retires after requests 2, 4, 6 and 8, thus at different places in the queue of a round.
    // Three requests of 300 ms and a new process fit well within the connection time-out of 8
    // seconds.
    veApacheTestServer server;
    addFaultSite(server);
    server.setSetting("VEXO_START", "1");
    server.setSetting("VEXO_EXTRA", "0");
    server.setSetting("VEXO_MAX_REQUESTS", "2");
    server.setSetting("VEXO_CONNECTION_TIMEOUT", "8");
    server.setSetting("VEXO_REQUEST_TIMEOUT", "20");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::vector<veHttpResponse> answers(3);
        std::vector<std::thread> clients;
        for (int i = 0; i < 3; ++i)
            clients.emplace_back([&, i] { answers[i] = server.get("/pid.php?sleep=300"); });
        for (std::thread& client : clients)
            client.join();
        for (const veHttpResponse& answer : answers)
            EXPECT_EQ(answer.status, 200) << answer.error.constData() << answer.body.left(200).constData();
    }
    // Statuses alone would not name the cause; this line checks that no request gave up waiting
    // for a process.
    EXPECT_FALSE(server.enablerLog().contains("Could not locate a free PHP process"));
    ASSERT_TRUE(server.stop());
}

// Many keep-alive clients while every process is replaced after a few
// requests: processes end, are forgotten and succeeded while requests wait
// for them and give their connections back. The child never dies and every
// request is answered 200.
TEST_F(veApacheModuleFaultTest, ProcessesReplacedUnderKeepAliveLoad)
{
    constexpr const char* Ab = "/usr/bin/ab";
    VEXO_REQUIRE_PROGRAM(Ab);
    constexpr int Requests = 20000;
    veApacheTestServer server;
    addFaultSite(server);
    server.setSetting("VEXO_START", "4");
    server.setSetting("VEXO_EXTRA", "4");
    server.setSetting("VEXO_MAX_REQUESTS", "100");
    server.setSetting("VEXO_VERBOSITY", "1");
    server.setSetting("VEXO_CONNECTION_TIMEOUT", "20");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());
    ASSERT_EQ(server.get("/pid.php").status, 200);

    // -l: the answers are pids, whose length changes when the system's pids
    // wrap around (from five digits to four, say).
    QProcess ab;
    ab.start(QString::fromLatin1(Ab),
             {"-k", "-r", "-l", "-c", "32", "-n", QString::number(Requests),
              QStringLiteral("http://127.0.0.1:%1/pid.php").arg(server.port())});
    ASSERT_TRUE(ab.waitForFinished(240000));
    const QByteArray report = ab.readAllStandardOutput();
    EXPECT_TRUE(report.contains("Complete requests:      " + QByteArray::number(Requests))) << report.constData();
    EXPECT_TRUE(report.contains("Failed requests:        0\n")) << report.constData();
    EXPECT_FALSE(report.contains("Non-2xx")) << report.constData();
    EXPECT_FALSE(server.errorLog().contains("exit signal")) << server.errorLog().right(2000).constData();
    const QList<QByteArray> served = accessLines(server, "/pid.php", Requests + 1);
    EXPECT_EQ(served.size(), Requests + 1);
    EXPECT_EQ(std::count_if(served.begin(), served.end(), [](const QByteArray& line) { return line.contains("\" 200 "); }),
              Requests + 1);
    ASSERT_TRUE(server.stop());
}

// A stop while requests wait for the only, busy process: the waiters are
// answered 503 at once and the child ends without being killed.
TEST_F(veApacheModuleFaultTest, StopAnswersWaitersAtOnce)
{
    veApacheTestServer server;
    addFaultSite(server);
    server.setSetting("VEXO_START", "1");
    server.setSetting("VEXO_EXTRA", "0");
    server.setSetting("VEXO_CONNECTION_TIMEOUT", "20");
    server.setSetting("VEXO_REQUEST_TIMEOUT", "30");
    server.setSetting("VEXO_VERBOSITY", "3");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());
    // Occupies the only process for up to 12 seconds. The test goes on once slow.pid exists, so
    // the three requests that follow are certain to find no free process.
    std::thread slow([&] { server.get("/slow.php"); });
    ASSERT_TRUE(veApacheTestServer::waitFor(
        [&] { return QFile::exists(QFile::decodeName(server.scratchDirectory() + "/slow.pid")); }, 30000));
    std::vector<veHttpResponse> waiters(3);
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i)
        clients.emplace_back([&, i] { waiters[i] = server.get("/pid.php"); });
    // Four lines are needed: one from the slow request and three from the waiters. Only then are
    // all three known to be queued when the server is stopped, and the first condition makes sure
    // that none has given up already.
    ASSERT_TRUE(veApacheTestServer::waitFor(
        [&] { return server.enablerLog().count("failed to get a free connection") == 0 &&
                     server.enablerLog().count("needs a free connection.") >= 4; },
        30000));
    // stop() fails when Apache had to kill its child: the waiters would
    // have held it for their connection time-out.
    EXPECT_TRUE(server.stop());
    for (std::thread& client : clients)
        client.join();
    slow.join();
    // Each waiter was answered 503 (Apache may close the connection of a
    // stopping child before the answer leaves).
    EXPECT_EQ(server.enablerLog().count("failed to get a free connection."), 3) << server.enablerLog().constData();
    // Status 0 stands for a client that got no answer. The log count above is the strict check,
    // since it does not depend on whether the answer still reached the client.
    for (const veHttpResponse& waiter : waiters)
        EXPECT_TRUE(waiter.status == 503 || waiter.status == 0) << waiter.status << waiter.body.left(200).constData();
}

// Bodies sent without their length, as HTTP/1.1 chunks or over HTTP/2
// without Content-Length, reach PHP whole; one over the enabler's maximum
// is refused before any PHP process is involved.
TEST_F(veApacheModuleFaultTest, BodiesOfUnknownLength)
{
    VEXO_REQUIRE_PROGRAM("/usr/bin/curl");
    veApacheTestServer server;
    addFaultSite(server);
    server.addSiteFile("limited.php", "<?php echo 'never run';\n");
    server.setSetting("VEXO_EXTRA_CONFIG", "LoadModule http2_module /usr/lib/apache2/modules/mod_http2.so\n"
                                           "Protocols h2c http/1.1\n"
                                           "<Files \"limited.php\">\n"
                                           "    LimitRequestBody 100000\n"
                                           "</Files>\n");
    server.setSetting("VEXO_START", "1");
    server.setSetting("VEXO_EXTRA", "0");
    ASSERT_TRUE(server.stage());
    {
        QFile xml(QFile::decodeName(server.runDirectory() + "/conf/vexo-enabler.xml"));
        ASSERT_TRUE(xml.open(QIODevice::ReadOnly));
        QByteArray text = xml.readAll();
        xml.close();
        ASSERT_TRUE(text.contains("<Global>"));
        text.replace("<Global>", "<Global maxBodyWithoutLengthKB=\"512\">");
        ASSERT_TRUE(xml.open(QIODevice::WriteOnly | QIODevice::Truncate));
        xml.write(text);
    }
    ASSERT_TRUE(server.start());
    const QString url = QStringLiteral("http://127.0.0.1:%1/echo-md5.php").arg(server.port());
    const QByteArray pid = server.get("/pid.php").body;
    ASSERT_GT(pid.toInt(), 0);

    QByteArray body(300000, Qt::Uninitialized);
    QRandomGenerator generator(20270103);
    generator.fillRange(reinterpret_cast<quint32*>(body.data()), body.size() / 4);
    const QByteArray expected = "300000 " + QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
    const QStringList writeStatus{QStringLiteral("-w"), QStringLiteral(" %{http_code} %{http_version}")};
    {
        SCOPED_TRACE("a chunked POST of 300,000 bytes");
        const auto [exitCode, output] = runCurlWithInput(
            QStringList{QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked"), QStringLiteral("-H"),
                        QStringLiteral("Content-Type: application/octet-stream"), QStringLiteral("--data-binary"),
                        QStringLiteral("@-"), url} + writeStatus, body);
        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(output, expected + " 200 1.1");
    }
    {
        SCOPED_TRACE("an HTTP/2 POST without Content-Length");
        const auto [exitCode, output] = runCurlWithInput(
            QStringList{QStringLiteral("--http2-prior-knowledge"), QStringLiteral("-X"), QStringLiteral("POST"),
                        QStringLiteral("-H"), QStringLiteral("Content-Type: application/octet-stream"),
                        QStringLiteral("-T"), QStringLiteral("-"), url} + writeStatus, body);
        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(output, expected + " 200 2");
    }
    {
        SCOPED_TRACE("a chunked body over maxBodyWithoutLengthKB");
        const auto [exitCode, output] = runCurlWithInput(
            QStringList{QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-H"),
                        QStringLiteral("Transfer-Encoding: chunked"), QStringLiteral("--data-binary"),
                        QStringLiteral("@-"), url} + writeStatus, QByteArray(600 * 1024, 'b'));
        EXPECT_TRUE(output.startsWith(" 413 ")) << exitCode << output.constData();
        EXPECT_TRUE(server.enablerLogHas("The request body, sent without its length, is larger than "
                                         "maxBodyWithoutLengthKB (524288 bytes)."))
            << server.enablerLog().right(2000).constData();
        EXPECT_EQ(server.get("/pid.php").body, pid) << "the PHP process is kept";
        EXPECT_FALSE(server.enablerLog().contains("Asking PHP process"));
    }
    {
        SCOPED_TRACE("a chunked body over Apache's LimitRequestBody");
        QString limited = url;
        limited.replace(QStringLiteral("echo-md5.php"), QStringLiteral("limited.php"));
        const auto [exitCode, output] = runCurlWithInput(
            QStringList{QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-H"),
                        QStringLiteral("Transfer-Encoding: chunked"), QStringLiteral("--data-binary"),
                        QStringLiteral("@-"), limited} + writeStatus, body);
        EXPECT_TRUE(output.startsWith(" 413 ")) << exitCode << output.constData();
        EXPECT_TRUE(server.enablerLogHas("limited.php: The request body is larger than LimitRequestBody "
                                         "(100000 bytes)."))
            << server.enablerLog().right(2000).constData();
        EXPECT_EQ(server.get("/pid.php").body, pid);
        const QList<QByteArray> lines = accessLines(server, "/limited.php");
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].contains(" 413 ")) << lines[0].constData();
    }
    ASSERT_TRUE(server.stop());
}

// A responder that never ends its headers: the client gets 500, not an
// empty success, and the log quotes what the responder sent.
TEST_F(veApacheModuleFaultTest, AnswerWhoseHeadersNeverEndIs500)
{
    veApacheTestServer server;
    server.addSiteFile("any.php", "<?php echo 'never run';\n");
    server.setSetting("VEXO_PHP_CGI", VE_HEADLESS_RESPONDER);
    server.setSetting("VEXO_START", "1");
    server.setSetting("VEXO_EXTRA", "0");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());
    for (int i = 0; i < 2; ++i) {
        const veHttpResponse r = server.get("/any.php");
        EXPECT_EQ(r.status, 500) << r.error.constData() << r.body.left(300).constData();
        EXPECT_FALSE(r.body.contains("never run"));
    }
    const QByteArray line = "The response ended before the blank line that ends its headers; its 49 "
                            "bytes were \"X-Responder: headless\\r\\nContent-Type: text/plain\\r\\n\".";
    EXPECT_TRUE(server.enablerLogHas(line, 2));
    EXPECT_EQ(server.enablerLog().count(line), 2) << server.enablerLog().constData();
    ASSERT_TRUE(server.stop());
}

// The pid of a process that has ended.
pid_t deadPid()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// The socket directories: the default one is not needed (nor made, nor
// complained about) when the pool names its own, even without a runtime
// directory; the leftovers of a child killed outright are removed by the
// child that replaces it, at the next start and at stop.
TEST_F(veApacheModuleFaultTest, SocketDirectories)
{
    veApacheTestServer server;
    addFaultSite(server);
    ASSERT_TRUE(server.stage());
    auto edit = [](const QByteArray& path, const std::function<void(QByteArray&)>& change) {
        QFile file(QFile::decodeName(path));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray text = file.readAll();
        file.close();
        change(text);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    };
    // Apache's own runtime directory then defaults to one that this
    // machine need not have.
    edit(server.confPath(), [&](QByteArray& text) {
        text.replace("DefaultRuntimeDir \"" + server.runDirectory() + "/runtime\"", "");
    });
    const QByteArray socketDir = server.runDirectory() + "/sockets";
    edit(server.runDirectory() + "/conf/vexo-enabler.xml",
         [&](QByteArray& text) { text.replace("<DefaultPool ", "<DefaultPool ipcDir=\"" + socketDir + "\" "); });
    ASSERT_EQ(::mkdir(socketDir.constData(), 0700), 0);
    if (::geteuid() == 0) {
        const passwd* user = ::getpwnam("www-data");
        ASSERT_NE(user, nullptr);
        ASSERT_EQ(::chown(socketDir.constData(), user->pw_uid, user->pw_gid), 0);
    }

    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.get("/pid.php").status, 200);
    EXPECT_FALSE(server.errorLog().contains("socket directory")) << server.errorLog().constData();

    // Kill the child outright, twice: each time the child that replaces it
    // removes the directory the killed one left.
    QDir sockets(QFile::decodeName(socketDir));
    for (int crash = 0; crash < 2; ++crash) {
        const QStringList before = sockets.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        ASSERT_EQ(before.size(), 1) << crash;
        const pid_t child = before[0].toInt();
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        QStringList now;
        ASSERT_TRUE(veApacheTestServer::waitFor(
            [&] {
                EXPECT_EQ(server.get("/pid.php").status, 200);
                now = sockets.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
                return !now.isEmpty() && !now.contains(before[0]);
            },
            30000))
            << "a new child serves, the killed one's directory is gone: " << now.join(u' ').toStdString();
        EXPECT_EQ(now.size(), 1) << now.join(u' ').toStdString();
    }
    // A restart reads the configuration again and sweeps, which a planted
    // directory of a process that is gone shows.
    const QByteArray dead = socketDir + "/" + QByteArray::number(deadPid());
    ASSERT_EQ(::mkdir(dead.constData(), 0700), 0);
    if (::geteuid() == 0) {
        const passwd* user = ::getpwnam("www-data");
        ASSERT_EQ(::chown(dead.constData(), user->pw_uid, user->pw_gid), 0);
    }
    ASSERT_EQ(::kill(server.pid(), SIGUSR1), 0);
    EXPECT_TRUE(veApacheTestServer::waitFor([&] { return !QFile::exists(QFile::decodeName(dead)); }, 30000));
    EXPECT_EQ(server.get("/pid.php").status, 200);
    server.stop(); // fails: the killed children are in the error log
    EXPECT_TRUE(sockets.entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty())
        << sockets.entryList(QDir::Dirs | QDir::NoDotAndDotDot).join(u' ').toStdString();
}

} // namespace
