// Requests served by a real php-cgi: the records the flow sends are what
// PHP understands, and PHP's answers, cut into records wherever PHP cuts
// them, reach the response handler whole.
#include "veFakeLoadBalancer.h"
#include "veRecordingResponseHandler.h"
#include "veRequestSynch.h"
#include "veTestEnvironment.h"
#include "veTestLog.h"
#include "veTestPhpCgi.h"
#include "vePlatformToolkit.h"
#include "veProcessConnectionFactory.h"

#include "vexoTestPrint.h"
#include "vexoTestSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

#include <signal.h>
#include <sys/wait.h>

namespace {

// SetUp checks for this exact binary before it creates anything, because every test here needs the
// real interpreter.
constexpr const char* PhpCgi = "/usr/bin/php-cgi8.2";

// Each pair is a file name and its source; SetUp writes them out and serve() picks one by name.
// For headers.php the two long lines take 8 + 4000 and 7 + (n - 4010) bytes, and their two CRLF
// pairs add 4, which gives n + 9.
const char* const Scripts[][2] = {
    // Two long lines of n + 9 bytes in all, each under the header line limit.
    {"headers.php", "<?php\n"
                    "header('X-Lead: ' . str_repeat('b', 4000));\n"
                    "header('X-Pad: ' . str_repeat('a', (int)$_GET['n'] - 4010));\n"
                    "header('X-After: yes');\n"
                    "echo 'BODY';\n"},
    {"status.php", "<?php\n"
                   "header($_GET['line']);\n"},
    {"input.php", "<?php\n"
                  "$in = file_get_contents('php://input');\n"
                  "echo strlen($in), ' ', md5($in);\n"},
    {"server.php", "<?php\n"
                   "$n = 0;\n"
                   "foreach ($_SERVER as $k => $v) if (preg_match('/^V\\d\\d$/', $k)) $n += strlen($v);\n"
                   "echo $n, ' ', strlen($_SERVER['X_LONG']);\n"},
    {"stderr.php", "<?php\n"
                   "error_log('written to the log by stderr.php');\n"
                   "echo 'after';\n"},
    {"sleep.php", "<?php\n"
                  "usleep(3000000);\n"
                  "echo 'late';\n"},
};

class veRequestSynchPhpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The order matters: the scripts must exist before a request names them, and the
        // connection must exist before php-cgi can be started on its binding handle.
        VEXO_REQUIRE_PROGRAM(PhpCgi);
        ASSERT_TRUE(m_dir.isValid());
        for (const auto& script : Scripts) {
            QFile file(m_dir.filePath(script[0]));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // The QFile goes out of scope at the end of each pass, which flushes and closes it, so
            // the script is complete on disk before PHP opens it.
            file.write(script[1]);
        }
        m_connection = m_platform.connectionFactory().create(false, QFile::encodeName(m_dir.path()), 4);
        ASSERT_NE(m_connection, nullptr);

        // The child gets PATH and nothing else, so the variables that server.php counts can only
        // have come from the request's parameters. The null ends the array.
        char* env[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        m_pid = veStartPhpCgiOnBinding(PhpCgi, m_connection->bindingHandle(), env);
        ASSERT_GT(m_pid, 0);
        // The handle is closed on this side only after the child has been started, since the start
        // needs it.
        m_connection->closeBindingHandle();
    }

    void TearDown() override
    {
        // A setup that stopped early leaves m_pid at 0 or below. kill() takes 0 as the caller's
        // own process group and -1 as every process it may signal, so neither value may reach it.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            // SIGKILL also ends a php-cgi that is still inside sleep.php, and waitpid then reaps
            // it, so no zombie is left behind and the wait is short.
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

    struct Result
    {
        int status;
        veRecordingResponseHandler handler;
        // Copied right after the request, because a later request on the same connection could
        // change the flag.
        bool connectionBad;
    };

    // Serves one request for `script` with `query` and `body` through the
    // flow, on the php-cgi started for the test.
    std::unique_ptr<Result> serve(const QByteArray& script, const QByteArray& query, const QByteArray& body = {},
                                  const QList<QByteArray>& extra = {}, unsigned int requestTimeoutMs = 30000)
    {
        const QByteArray path = QFile::encodeName(m_dir.filePath(QString::fromLatin1(script)));
        // The method follows from the body: an empty one makes a GET with CONTENT_LENGTH=0,
        // anything else a POST with its size.
        veTestEnvironment environment({"GATEWAY_INTERFACE=CGI/1.1", "SERVER_PROTOCOL=HTTP/1.1",
                                       "REQUEST_METHOD=" + QByteArray(body.isEmpty() ? "GET" : "POST"),
                                       "SCRIPT_FILENAME=" + path, "SCRIPT_NAME=/" + script,
                                       "REQUEST_URI=/" + script + "?" + query, "QUERY_STRING=" + query,
                                       "CONTENT_TYPE=application/octet-stream",
                                       "CONTENT_LENGTH=" + QByteArray::number(body.size())});
        for (const QByteArray& entry : extra)
            environment.add(entry);

        // The result lives on the heap and is created before the request that reports to its
        // handler, so the handler keeps its address and outlives the request.
        auto result = std::make_unique<Result>();
        result->handler.clientBody = body;
        veFakeLoadBalancer loadBalancer;
        // The load balancer is new for each call and offers only the test's connection, so
        // consecutive calls talk to the same php-cgi.
        loadBalancer.free.push_back(m_connection);
        auto data = std::make_unique<veRequestDataApache>();
        data->setEnvironment(environment.entries());
        data->setRequestId(++m_requestId);
        data->setScriptPath(path);
        // The request takes absolute ticks, not durations. Real time is used here because PHP runs
        // in real time.
        const uint32_t now = veSystemClock::shared().tickMs();
        veRequestSynch request(std::move(data), loadBalancer, result->handler, now + requestTimeoutMs, now + 5000,
                               "application/x-httpd-php");
        result->status = request.execute();
        result->connectionBad = m_connection->isBad();
        return result;
    }

    static QByteArray header(const veRecordingResponseHandler& handler, const QByteArray& name)
    {
        for (const auto& [n, v] : handler.headers)
            if (n.compare(name, Qt::CaseInsensitive) == 0)
                return v;
        return "<none>";
    }

    // Members are destroyed in reverse order, so the connection goes first, then the directory,
    // and the toolkit whose factory made the connection goes last.
    vePlatformToolkit m_platform{QByteArray()};
    QTemporaryDir m_dir;
    veConnectionRef m_connection;
    pid_t m_pid = 0;
    int m_requestId = 0;
};

TEST_F(veRequestSynchPhpTest, HeaderLinesCutAnywhereByPhpArriveWhole)
{
    // PHP cuts its output into records of 8184 bytes; these lengths move the
    // cut across the end of the long lines and the lines after them.
    for (int n = 8100; n <= 8190; ++n) {
        SCOPED_TRACE(testing::Message() << "X-Pad of " << n << " bytes");
        auto r = serve("headers.php", "n=" + QByteArray::number(n));
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(r->handler.headersCompleteCalls, 1);
        EXPECT_EQ(header(r->handler, "X-Lead"), QByteArray(4000, 'b'));
        // X-Pad runs from 4090 bytes at n = 8100 to 4180 at n = 8190, the same subtraction as in
        // headers.php.
        EXPECT_EQ(header(r->handler, "X-Pad"), QByteArray(n - 4010, 'a'));
        EXPECT_EQ(header(r->handler, "X-After"), QByteArray("yes"));
        // PHP adds this header by itself and may append a charset, so only the start is compared.
        EXPECT_TRUE(header(r->handler, "Content-type").startsWith("text/html"));
        EXPECT_EQ(r->handler.body, QByteArray("BODY"));
        // The next length is served on the same connection, so one bad round would spoil the ones
        // after it.
        EXPECT_FALSE(r->connectionBad);
        // Stops at the first failing length; neighbouring lengths would mostly repeat the same
        // report.
        if (HasFailure())
            break;
    }
}

TEST_F(veRequestSynchPhpTest, StatusHeaders)
{
    struct Case
    {
        const char* line;
        int status;
        // What the handler was told, as opposed to what execute() returned: a 404 shows up in
        // both, a 302 only in the return value.
        std::vector<int> statuses;
    };
    const Case cases[] = {
        {"Status: 404 Not Found", 404, {404}},
        {"Status: 404", 404, {404}},
        {"Status: 302 Found", 302, {}},
        {"X-Plain: 1", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The line holds spaces and a colon, so it is percent-encoded for the query string; PHP
        // decodes it again into $_GET.
        auto r = serve("status.php", "line=" + QByteArray(c.line).toPercentEncoding());
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->handler.statuses, c.statuses);
        if (c.status != 0) {
            EXPECT_TRUE(header(r->handler, "Status").startsWith(QByteArray::number(c.status)));
        }
        EXPECT_EQ(r->handler.headersCompleteCalls, 1);
    }
}

TEST_F(veRequestSynchPhpTest, BodyAndLargeParameterSetReachPhp)
{
    QByteArray body(200000, '\0');
    // The varied pattern makes a lost or swapped chunk change the MD5 sum. The product peaks at
    // 199999 * 7919 = 1583792081, which still fits a 32-bit int.
    for (int i = 0; i < body.size(); ++i)
        body[i] = char((i * 7919) >> 3);
    auto posted = serve("input.php", "", body);
    EXPECT_EQ(posted->status, 0);
    EXPECT_EQ(posted->handler.body,
              "200000 " + QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex());

    // A value of 200 bytes is past the 127 that a one-byte FastCGI length can hold, so PHP has to
    // decode the four-byte form.
    QList<QByteArray> variables{"X_LONG=" + QByteArray(200, 'v')};
    // Each pair takes 1 + 4 + 3 + 1000 = 1008 bytes, so 70 of them make 70560 and need a second
    // PARAMS record. The zero padding in V07 lets the name match the script's two-digit pattern.
    for (int i = 0; i < 70; ++i)
        variables.append("V" + QByteArray::number(i).rightJustified(2, '0') + "=" + QByteArray(1000, 'x'));
    auto server = serve("server.php", "", {}, variables);
    EXPECT_EQ(server->status, 0);
    EXPECT_EQ(server->handler.body, QByteArray("70000 200"));
}

TEST_F(veRequestSynchPhpTest, StderrGoesToTheLog)
{
    veTestLog log;
    auto r = serve("stderr.php", "");
    EXPECT_EQ(r->status, 0);
    // An exact match, so the logged text must not have slipped into the body.
    EXPECT_EQ(r->handler.body, QByteArray("after"));
    EXPECT_TRUE(log.text().contains("written to the log by stderr.php")) << log.text().constData();
}

TEST_F(veRequestSynchPhpTest, ScriptOutlastingTheRequestTimeOutAnswers503)
{
    veTestLog log;
    // The script sleeps for 3000 ms against a request time of 500 ms, so the time-out strikes
    // while PHP is still silent.
    auto r = serve("sleep.php", "", {}, {}, 500);
    EXPECT_EQ(r->status, 503);
    EXPECT_TRUE(r->connectionBad) << "the process is still busy with the abandoned script";
    EXPECT_TRUE(log.text().contains("Unable to get the response within 'Request Timeout'"));
}

} // namespace
