// The slow-request log end to end: a real Apache with the module, php-cgi
// with the extension manager and the utilities extension, scripts that run
// past the pool's slowlogTimeout while sleeping, spinning or blocked in a
// C call.
#include "veApacheTestServer.h"

#include "vexoTestPrint.h"
#include "vexoTestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

// Runs three PHP scripts that outlast a one-second limit inside a real Apache and compares the
// stacks written to the slow log with the expected ones. The script texts go into the site and are
// described again in a table of expected answers and frames. Each mode gets its own server: stage
// it, edit its configuration, start it, send the requests in parallel, join the threads, then poll
// the log. The line numbers in the expected frames are those of the script texts, so a line added
// to a script shifts them.
constexpr const char* ApacheProgram = "/usr/sbin/apache2";
constexpr const char* PhpCgiProgram = "/usr/bin/php-cgi8.2";

// The site, line by line as the stacks name the lines: each frame with the
// line it runs now, an internal function with the line that called it.
const char NestedScript[] = "<?php\n"                      // 1
                            "function inner() {\n"         // 2
                            "    return sleep(2);\n"       // 3
                            "}\n"                          // 4
                            "function middle() {\n"        // 5
                            "    return inner();\n"        // 6
                            "}\n"                          // 7
                            "function outer() {\n"         // 8
                            "    return middle();\n"       // 9
                            "}\n"                          // 10
                            "$slept = outer();\n"          // 11
                            "echo 'slept ', $slept;\n";    // 12
const char SpinScript[] = "<?php\n"                                   // 1
                          "function spin($seconds) {\n"               // 2
                          "    $end = microtime(true) + $seconds;\n"  // 3
                          "    $turns = 0;\n"                         // 4
                          "    while (microtime(true) < $end) {\n"    // 5
                          "        $turns++;\n"                       // 6
                          "    }\n"                                   // 7
                          "    return $turns;\n"                      // 8
                          "}\n"                                       // 9
                          "echo spin(2.5) > 0 ? 'spun' : 'still';\n"; // 10
// usleep() returns nothing, so the word napped in the answer shows that nap() went on past the
// call after its stack had been taken.
const char NapScript[] = "<?php\n"                       // 1
                         "function nap() {\n"            // 2
                         "    usleep(2500000);\n"        // 3
                         "    return 'napped';\n"        // 4
                         "}\n"                           // 5
                         "echo nap();\n";                // 6

// One request with its expected answer and stack; the test uses the same record to send the
// request, to find its log entry and to check both.
struct Script
{
    // Without its leading slash this is also the script's file name in the site directory.
    const char* uri;
    // The whole answer. For nested.php it ends in 0 because PHP's sleep() returns 0 only when it
    // ran its full time; an interrupted sleep returns the seconds left.
    const char* body;
    // Frames that must appear, in this order, innermost first; one that
    // ends with ':' may have any line (a spinning script's).
    QList<QByteArray> frames;
    // Whether the first of them is the innermost frame; a spinning
    // script may be caught inside microtime() as well.
    bool innermostFirst;
};

// The slow log's entries, each split into its lines.
QList<QList<QByteArray>> entries(const QByteArray& log)
{
    // An empty line closes an entry. The text "a\nb\n\n" splits into a, b and two empty pieces:
    // the first closes the entry a, b, the second finds nothing to close.
    QList<QList<QByteArray>> result;
    QList<QByteArray> current;
    for (const QByteArray& line : log.split('\n')) {
        if (line.isEmpty()) {
            if (!current.isEmpty())
                result.append(current);
            current.clear();
        } else {
            current.append(line);
        }
    }
    // Lines still in current are dropped: the text then did not end with a newline, so its last
    // line may be only half written.
    return result;
}

// The entry whose head line names `uri`; empty when there is none.
QList<QByteArray> entryFor(const QByteArray& log, const QByteArray& uri)
{
    // The URI must end the head line, so a request with a query string is not found by its bare
    // path. The first match wins; a second entry for the same URI shows only in the count at the
    // end of the test.
    for (const QList<QByteArray>& entry : entries(log))
        if (!entry.isEmpty() && entry.first().endsWith(": GET " + uri))
            return entry;
    // The polling below takes the empty list as not yet written.
    return {};
}

class veApacheSlowlogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        VEXO_REQUIRE_PROGRAM(ApacheProgram);
        VEXO_REQUIRE_PROGRAM(PhpCgiProgram);
    }
};

// Each script's entry names its functions, files and lines; the requests
// go on undisturbed and answer in full. Once with processes forked from the
// template, once with each process started on its own under a seccomp
// filter that refuses ptrace and process_vm_readv.
TEST_F(veApacheSlowlogTest, SlowRequestsGiveTheirStacksAndFinish)
{
    struct Mode
    {
        const char* name;
        bool warmStart;
        bool noPtrace;
    };
    // The name appears in the messages of failed checks, to tell the two runs apart.
    const Mode modes[] = {
        {"forked from the template", true, false},
        {"started on its own, without ptrace", false, true},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        veApacheTestServer server;
        server.addSiteFile("nested.php", NestedScript);
        server.addSiteFile("spin.php", SpinScript);
        server.addSiteFile("nap.php", NapScript);
        // Prints the Seccomp field of PHP's own process status, where Linux writes 0 for none, 1
        // for strict mode and 2 for a filter.
        server.addSiteFile("seccomp.php", "<?php preg_match('/^Seccomp:\\s*(\\d+)/m', "
                                          "file_get_contents('/proc/self/status'), $m); echo $m[1];\n");
        // One process for each of the three scripts and no extra ones, so that all three can run
        // at the same time.
        server.setSetting("VEXO_START", "3");
        server.setSetting("VEXO_EXTRA", "0");
        server.setSetting("VEXO_WARM_START", mode.warmStart ? "true" : "false");
        ASSERT_TRUE(server.stage());

        // The file exists once stage() has run and must be changed before start(), or the server
        // would come up without the timeout.
        QFile config(QFile::decodeName(server.runDirectory() + "/conf/vexo-enabler.xml"));
        ASSERT_TRUE(config.open(QIODevice::ReadOnly));
        QByteArray text = config.readAll();
        config.close();
        // The scripts take 2 to 2.5 s, so a limit of 1 s passes while each is still in its call or
        // loop.
        text.replace("<DefaultPool ", "<DefaultPool slowlogTimeout=\"1\" ");
        if (mode.noPtrace) {
            // Where Apache's run user can reach it.
            const QByteArray tool = server.runDirectory() + "/modules/no-ptrace-php";
            ASSERT_TRUE(QFile::copy(QStringLiteral(VE_NO_PTRACE_PHP), QFile::decodeName(tool)));
            ::chmod(tool.constData(), 0755);
            text.replace(QByteArray("commandLine=\"") + PhpCgiProgram + "\"", "commandLine=\"" + tool + "\"");
        }
        ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        config.write(text);
        // QFile buffers its writes; closing puts the whole text on disk before Apache reads it.
        config.close();

        ASSERT_TRUE(server.start());
        ASSERT_EQ(server.waitForIdlePhpProcesses(3, 30000).size(), 3) << server.enablerLog().constData();
        if (mode.noPtrace) {
            ASSERT_EQ(server.get("/seccomp.php").body, "2") << "PHP runs under the filter";
        }

        const QByteArray site = server.runDirectory() + "/site/";
        const QList<Script> scripts = {
            {"/nested.php", "slept 0",
             {"sleep() " + site + "nested.php:3", "inner() " + site + "nested.php:3",
              "middle() " + site + "nested.php:6", "outer() " + site + "nested.php:9",
              "{main} " + site + "nested.php:11"},
             true},
            {"/spin.php", "spun", {"spin() " + site + "spin.php:", "{main} " + site + "spin.php:10"}, false},
            {"/nap.php", "napped",
             {"usleep() " + site + "nap.php:3", "nap() " + site + "nap.php:3", "{main} " + site + "nap.php:6"}, true},
        };
        // Sized before the threads start, so each writes to its own element, nothing is
        // reallocated and no lock is needed.
        std::vector<veHttpResponse> answers(static_cast<size_t>(scripts.size()));
        std::vector<std::thread> clients;
        // The index is captured by value because the loop changes it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        for (qsizetype i = 0; i < scripts.size(); ++i)
            clients.emplace_back([&, i] { answers[static_cast<size_t>(i)] = server.get(scripts[i].uri); });
        for (std::thread& client : clients)
            client.join();

        const QByteArray logPath = server.runDirectory() + "/logs/enabler-slow.log";
        // A log that cannot be opened yet reads as empty, which keeps the polling going.
        auto slowLog = [&] {
            QFile file(QFile::decodeName(logPath));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        EXPECT_TRUE(veApacheTestServer::waitFor(
            [&] {
                const QByteArray log = slowLog();
                for (const Script& script : scripts)
                    if (entryFor(log, script.uri).isEmpty())
                        return false;
                return true;
            },
            10000))
            << slowLog().constData();

        // Read once more, so that the checks below all look at the same text.
        const QByteArray log = slowLog();
        for (qsizetype i = 0; i < scripts.size(); ++i) {
            const Script& script = scripts[i];
            SCOPED_TRACE(script.uri);
            const veHttpResponse& answer = answers[static_cast<size_t>(i)];
            EXPECT_EQ(answer.status, 200) << answer.error.constData();
            EXPECT_EQ(answer.body, script.body) << "the request finished undisturbed";

            const QList<QByteArray> entry = entryFor(log, script.uri);
            // A head line, the script's file name and at least one frame; the fixed indexes below
            // rely on it.
            ASSERT_GE(entry.size(), 3) << log.constData();
            EXPECT_TRUE(entry[0].startsWith('[')) << entry[0].constData();
            EXPECT_TRUE(entry[0].contains("] pool \"application/x-httpd-php\" pid ")) << entry[0].constData();
            EXPECT_TRUE(entry[0].contains(" running for 1.") || entry[0].contains(" running for 2."))
                << entry[0].constData();
            EXPECT_EQ(entry[1], "script_filename = " + site + QByteArray(script.uri).mid(1));
            const QList<QByteArray> frames = entry.mid(2);
            if (script.innermostFirst) {
                EXPECT_EQ(frames.first(), script.frames.first()) << log.constData();
            }
            qsizetype at = 0;
            for (const QByteArray& frame : frames) {
                if (at >= script.frames.size())
                    break;
                const QByteArray& wanted = script.frames[at];
                if (wanted.endsWith(':') ? frame.startsWith(wanted) : frame == wanted)
                    ++at;
            }
            EXPECT_EQ(at, script.frames.size()) << "frames in order, innermost first:\n" << log.constData();
        }
        // The scripts run for more than a second beyond the limit, yet each may be logged only
        // once.
        EXPECT_EQ(entries(log).size(), scripts.size()) << "one entry per slow request:\n" << log.constData();

        // The status page counts them for the pool.
        const veHttpResponse status = server.get("/vexo-status?json");
        ASSERT_EQ(status.status, 200) << status.body.left(300).constData();
        const QJsonArray pools = QJsonDocument::fromJson(status.body).object().value("pools").toArray();
        // Stays -1 when the pool is not listed or has no such number, which keeps that apart from
        // a count of 0.
        qint64 slow = -1;
        for (const QJsonValue& pool : pools)
            if (pool.toObject().value("mimeType").toString() == "application/x-httpd-php")
                slow = pool.toObject().value("slowRequests").toInteger(-1);
        EXPECT_EQ(slow, scripts.size()) << status.body.constData();
        ASSERT_TRUE(server.stop());
    }
}

} // namespace
