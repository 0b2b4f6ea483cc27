// Warm starts end to end: a real Apache with the module, real php-cgi
// processes forked from each pool's template, the extension manager and the
// utilities extension as the staged server loads them.
#include "veApacheTestServer.h"

#include "vexoTestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

namespace {

constexpr const char* ApacheProgram = "/usr/sbin/apache2";
constexpr const char* PhpCgiProgram = "/usr/bin/php-cgi8.2";

class veApacheWarmStartTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        VEXO_REQUIRE_PROGRAM(ApacheProgram);
        VEXO_REQUIRE_PROGRAM(PhpCgiProgram);
    }

    static void addSite(veApacheTestServer& server)
    {
        server.addSiteFile("pid.php", "<?php echo getmypid();\n");
        server.addSiteFile("compiled.php", "<?php echo getmypid();\n");
        // Whether compiled.php is in the opcode cache this process sees.
        // It takes a while, so that requests sent at once meet several
        // processes.
        server.addSiteFile("cached.php",
                           "<?php usleep(200000); echo getmypid(), ' ', "
                           "var_export(opcache_is_script_cached(__DIR__ . '/compiled.php'), true);\n");
        server.addSiteFile("precision.php", "<?php echo getmypid(), ' ', ini_get('precision');\n");
        server.addSiteFile("slow.php", "<?php file_put_contents('@SCRATCH@/slow.pid', getmypid()); "
                                       "sleep(30); echo 'finished';\n");
        server.addSiteFile("restart.php", "<?php var_export(vexo_restart_php());\n");
        // The site's files are new: the opcode cache would not take them
        // for the first two seconds.
        server.setSetting("VEXO_PHP_EXTENSIONS", "opcache.file_update_protection = 0");
    }

    static QJsonObject status(veApacheTestServer& server)
    {
        const veHttpResponse response = server.get("/vexo-status?json");
        EXPECT_EQ(response.status, 200) << response.body.left(300).constData();
        return QJsonDocument::fromJson(response.body).object();
    }

    // The template the status page lists for the pool (child 0's).
    static QJsonObject listedTemplate(veApacheTestServer& server)
    {
        const QJsonArray templates = status(server).value("templates").toArray();
        return templates.isEmpty() ? QJsonObject() : templates.first().toObject();
    }

    static bool templateReady(veApacheTestServer& server)
    {
        const QJsonObject listed = listedTemplate(server);
        return listed.value("state").toString() == "ready" && listed.value("pid").toInt() > 0;
    }

    // Asks cached.php until a process other than `compiledBy` answers;
    // that process never ran compiled.php itself. The answer is "true" or
    // "false", empty when no other process answered.
    // The pool hands out the most recently returned process first, so the
    // requests go three at a time, each keeping its process a while.
    static QByteArray cachedElsewhere(veApacheTestServer& server, const QByteArray& compiledBy)
    {
        for (int round = 0; round < 10; ++round) {
            std::vector<QByteArray> answers(3);
            std::vector<std::thread> clients;
            for (QByteArray& answer : answers)
                clients.emplace_back([&server, &answer] { answer = server.get("/cached.php").body; });
            for (std::thread& client : clients)
                client.join();
            for (const QByteArray& body : answers) {
                const QList<QByteArray> answer = body.split(' ');
                if (answer.size() == 2 && answer[0] != compiledBy)
                    return answer[1];
            }
        }
        return {};
    }
};

// A script compiled by one process is a cache hit in another; the status
// page lists the template; processes are forked from it.
TEST_F(veApacheWarmStartTest, ProcessesShareTheTemplatesOpcodeCache)
{
    veApacheTestServer server;
    addSite(server);
    server.setSetting("VEXO_START", "3");
    server.setSetting("VEXO_EXTRA", "0");
    server.setSetting("VEXO_VERBOSITY", "3");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(veApacheTestServer::waitFor([&] { return templateReady(server); }, 30000))
        << server.enablerLog().constData();

    const QList<pid_t> templates = server.templateProcesses();
    ASSERT_EQ(templates.size(), 1);
    EXPECT_EQ(listedTemplate(server).value("pid").toInt(), templates.first());
    const QByteArray page = server.get("/vexo-status").body;
    EXPECT_TRUE(page.contains("template pid")) << page.constData();
    EXPECT_TRUE(page.contains(QByteArray::number(templates.first()))) << page.constData();

    const QByteArray compiledBy = server.get("/compiled.php").body;
    ASSERT_GT(compiledBy.toInt(), 0);
    EXPECT_EQ(cachedElsewhere(server, compiledBy), "true");

    // The template serves nothing, and the processes are its siblings.
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(server.get("/pid.php").body.toInt(), templates.first());
    EXPECT_TRUE(server.enablerLogHas("(forked from the template)")) << server.enablerLog().constData();
    ASSERT_TRUE(server.stop());
}

// Turned off, or with a PHP that does not run the extension manager, the
// pool starts its processes one by one as it always did, and serves.
TEST_F(veApacheWarmStartTest, PoolsWithoutTemplateStartEachProcess)
{
    struct Case
    {
        const char* name;
        const char* setting;
        const char* value;
        const char* listedState; // on the status page; null: no entry
        const char* logLine;
    };
    const Case cases[] = {
        {"warmStart=\"false\"", "VEXO_WARM_START", "false", nullptr, nullptr},
        {"a PHP without the extension manager", "VEXO_MANAGER", "0", "unsupported",
         "does not run the extension manager"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        veApacheTestServer server;
        addSite(server);
        server.setSetting("VEXO_START", "2");
        server.setSetting("VEXO_EXTRA", "0");
        server.setSetting("VEXO_VERBOSITY", "3");
        server.setSetting(c.setting, c.value);
        ASSERT_TRUE(server.stage());
        ASSERT_TRUE(server.start());
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(server.get("/pid.php").status, 200);
        if (c.logLine) {
            EXPECT_TRUE(veApacheTestServer::waitFor(
                [&] { return server.enablerLog().contains(c.logLine); }, 30000))
                << server.enablerLog().constData();
        }
        EXPECT_TRUE(server.templateProcesses().isEmpty());
        const QJsonArray listed = status(server).value("templates").toArray();
        if (c.listedState) {
            ASSERT_EQ(listed.size(), 1);
            EXPECT_EQ(listed.first().toObject().value("state").toString(), c.listedState);
        } else {
            EXPECT_TRUE(listed.isEmpty());
        }
        // Each process compiles for itself.
        const QByteArray compiledBy = server.get("/compiled.php").body;
        EXPECT_EQ(cachedElsewhere(server, compiledBy), "false");
        const QByteArray log = server.enablerLog();
        EXPECT_FALSE(log.contains("(forked from the template)")) << log.constData();
        EXPECT_TRUE(log.contains("(started on its own)")) << log.constData();
        ASSERT_TRUE(server.stop());
    }
}

// The template killed with SIGKILL while processes are replaced under load:
// no request fails (it serves none), processes start on their own meanwhile
// and a new template takes over.
TEST_F(veApacheWarmStartTest, KilledTemplateCostsNoRequestAndIsReplaced)
{
    veApacheTestServer server;
    addSite(server);
    server.setSetting("VEXO_START", "2");
    server.setSetting("VEXO_EXTRA", "2");
    server.setSetting("VEXO_MAX_REQUESTS", "5");
    server.setSetting("VEXO_VERBOSITY", "3");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(veApacheTestServer::waitFor([&] { return templateReady(server); }, 30000));
    const int first = listedTemplate(server).value("pid").toInt();

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            for (int n = 0; n < 2000 && !stop.load(); ++n) {
                const veHttpResponse r = server.get("/pid.php");
                if (r.status != 200)
                    ++failures;
                ++served;
            }
        });
    }
    ASSERT_TRUE(veApacheTestServer::waitFor([&] { return served.load() >= 50; }, 30000));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const bool replaced = veApacheTestServer::waitFor(
        [&] {
            const QJsonObject listed = listedTemplate(server);
            return listed.value("state").toString() == "ready" && listed.value("pid").toInt() != first &&
                   listed.value("pid").toInt() > 0;
        },
        30000);
    const int afterKill = served.load();
    veApacheTestServer::waitFor([&] { return served.load() >= afterKill + 50; }, 30000);
    stop = true;
    for (std::thread& client : clients)
        client.join();
    EXPECT_TRUE(replaced) << server.enablerLog().right(3000).constData();
    EXPECT_EQ(failures.load(), 0) << server.enablerLog().right(3000).constData();
    EXPECT_TRUE(server.enablerLogHas("Template process " + QByteArray::number(first) + " of the"))
        << server.enablerLog().constData();
    EXPECT_TRUE(server.enablerLogHas("has exited with status 137")) << server.enablerLog().constData();
    EXPECT_FALSE(server.accessLog().contains("\" 50")) << server.accessLog().constData();
    ASSERT_TRUE(server.stop());
}

// A forked process killed in the middle of a request is answered as any
// process killed so: 500, and the pool goes on with another process.
TEST_F(veApacheWarmStartTest, ForkedProcessKilledMidRequest)
{
    veApacheTestServer server;
    addSite(server);
    server.setSetting("VEXO_START", "2");
    server.setSetting("VEXO_EXTRA", "0");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(veApacheTestServer::waitFor([&] { return templateReady(server); }, 30000));

    veHttpResponse slow;
    std::thread client([&] { slow = server.get("/slow.php"); });
    const QByteArray pidFile = server.scratchDirectory() + "/slow.pid";
    QByteArray pid;
    ASSERT_TRUE(veApacheTestServer::waitFor(
        [&] {
            QFile file(QFile::decodeName(pidFile));
            pid = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            return pid.toInt() > 0;
        },
        30000));
    ASSERT_EQ(::kill(pid.toInt(), SIGKILL), 0);
    client.join();
    EXPECT_EQ(slow.status, 500) << slow.body.left(300).constData();
    for (int i = 0; i < 5; ++i) {
        const veHttpResponse after = server.get("/pid.php");
        EXPECT_EQ(after.status, 200) << after.body.left(300).constData();
        EXPECT_NE(after.body, pid);
    }
    EXPECT_TRUE(server.enablerLogHas("PHP process " + pid + " from the")) << server.enablerLog().constData();
    ASSERT_TRUE(server.stop());
}

// A restart of all PHP processes after a php.ini change ends the template
// too: the processes that follow, forked from a template that read the new
// php.ini, see the new value.
TEST_F(veApacheWarmStartTest, RestartAfterPhpIniChangeGivesProcessesTheNewValue)
{
    veApacheTestServer server;
    addSite(server);
    server.setSetting("VEXO_START", "2");
    server.setSetting("VEXO_EXTRA", "0");
    server.setSetting("VEXO_VERBOSITY", "3");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(veApacheTestServer::waitFor([&] { return templateReady(server); }, 30000));
    const int first = listedTemplate(server).value("pid").toInt();
    ASSERT_TRUE(server.get("/precision.php").body.endsWith(" 14"));

    QFile ini(QFile::decodeName(server.runDirectory() + "/conf/php.ini"));
    ASSERT_TRUE(ini.open(QIODevice::Append));
    ini.write("\nprecision = 11\n");
    ini.close();

    const veHttpResponse restart = server.get("/restart.php");
    EXPECT_EQ(restart.status, 200) << restart.error.constData();
    EXPECT_EQ(restart.body, "true");
    ASSERT_TRUE(veApacheTestServer::waitFor(
        [&] {
            const QJsonObject listed = listedTemplate(server);
            return listed.value("state").toString() == "ready" && listed.value("pid").toInt() != first;
        },
        30000))
        << server.enablerLog().right(3000).constData();
    EXPECT_TRUE(veApacheTestServer::waitFor([&] { return server.get("/precision.php").body.endsWith(" 11"); }, 30000));
    // Once the processes of the old configuration have gone, none is left.
    EXPECT_TRUE(veApacheTestServer::waitFor(
        [&] {
            for (int i = 0; i < 6; ++i) {
                if (!server.get("/precision.php").body.endsWith(" 11"))
                    return false;
            }
            return true;
        },
        30000));
    EXPECT_FALSE(server.accessLog().contains("\" 50")) << server.accessLog().constData();
    ASSERT_TRUE(server.stop());
}

} // namespace
