// The utilities extension in the PHP processes of a real Apache served
// through the enabler module, staged as ./run.sh stages the demo server.
#include "veApacheTestServer.h"

#include "vexoTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

QByteArray sourceFile(const char* name)
{
    QFile file(QStringLiteral(VEXO_TEST_SOURCE_DIR "/") + QString::fromLatin1(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray readWhole(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the file as a whole, so that a process reading it sees the old
// text or the new one.
bool writeWhole(const QString& path, const QByteArray& text)
{
    const QString next = path + QStringLiteral(".next");
    QFile file(next);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        return false;
    file.close();
    return std::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()) == 0;
}

// Stages the server with a php-cgi that takes 300 ms longer to start, as
// one loading many extensions does: its processes exist well before the
// pool has taken them in.
void useSlowPhpCgi(veApacheTestServer& server)
{
    const QByteArray path = server.scratchDirectory() + "/php-cgi-slow";
    QFile wrapper(QFile::decodeName(path));
    ASSERT_TRUE(wrapper.open(QIODevice::WriteOnly | QIODevice::Truncate));
    wrapper.write("#!/bin/sh\nsleep 0.3\nexec /usr/bin/php-cgi8.2 \"$@\"\n");
    wrapper.close();
    ASSERT_TRUE(wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                       QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    server.setSetting("VEXO_PHP_CGI", path);
}

// The demo page lists the managed extensions; a crashing script leaves a
// minidump, and its standard-error line lands in Apache's error log.
TEST(UtilsUnderApacheTest, DemoPageAndCrashReport)
{
    VEXO_REQUIRE_PROGRAM("/usr/sbin/apache2");
    VEXO_REQUIRE_PROGRAM("/usr/bin/php-cgi8.2");
    veApacheTestServer server;
    const QByteArray page = sourceFile("deploy/site/extensions.php");
    ASSERT_FALSE(page.isEmpty());
    server.addSiteFile("extensions.php", page);
    server.addSiteFile("crash.php", "<?php\nFFI::cdef('size_t strlen(const char *s);')->strlen(null);\n");
    server.setSetting("VEXO_PHP_EXTENSIONS", "extension=ffi\nffi.enable=1\nvexo_utils.enable_crash_dumps=1\n");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());

    const veHttpResponse list = server.get("/extensions.php");
    EXPECT_EQ(list.status, 200) << list.error.constData();
    EXPECT_TRUE(list.body.contains("<tr><td>utils</td><td>Vexo Utils</td><td>1.0</td><td>0</td><td>yes</td><td>yes</td>"))
        << list.body.constData();

    server.get("/crash.php");
    EXPECT_TRUE(veApacheTestServer::waitFor([&] { return server.errorLog().contains("has exited unexpectedly"); }, 30000))
        << server.errorLog().constData();
    const QRegularExpression line(QStringLiteral("\\[Vexo Utils [0-9T:-]+\\] Process (\\d+) has exited unexpectedly\\. "
                                                 "Minidump is at (/\\S+/p\\1\\.mdmp)\\."));
    // Each crash leaves one line (the enabler may have tried the request on a
    // second process); every dump named is removed again.
    int lines = 0;
    for (const QRegularExpressionMatch& match : line.globalMatch(QString::fromLocal8Bit(server.errorLog()))) {
        ++lines;
        EXPECT_TRUE(QFile::exists(match.captured(2))) << match.captured(2).toStdString();
        QFile::remove(match.captured(2));
    }
    EXPECT_GE(lines, 1) << server.errorLog().constData();

    // The pool replaces the process; the next request is served.
    EXPECT_EQ(server.get("/extensions.php").status, 200);
    EXPECT_TRUE(server.stop());
}

// A script restarts every PHP process: its answer arrives, the enabler sees
// the processes end, and the next requests are served by fresh processes
// without a failure.
TEST(UtilsUnderApacheTest, ScriptRestartsEveryPhpProcess)
{
    VEXO_REQUIRE_PROGRAM("/usr/sbin/apache2");
    VEXO_REQUIRE_PROGRAM("/usr/bin/php-cgi8.2");
    veApacheTestServer server;
    server.addSiteFile("pid.php", "<?php echo getmypid();\n");
    server.addSiteFile("restart.php", "<?php var_export(vexo_restart_php());\n");
    server.setSetting("VEXO_START", "3");
    useSlowPhpCgi(server);
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());

    // Every process that served before the restart, and every one the pool
    // had taken in, ends with it.
    QList<pid_t> before = server.waitForIdlePhpProcesses(3, 30000);
    ASSERT_GE(before.size(), 3) << server.enablerLog().right(3000).constData();
    for (int i = 0; i < 6; ++i) {
        const veHttpResponse r = server.get("/pid.php");
        ASSERT_EQ(r.status, 200);
        if (!before.contains(r.body.toInt()))
            before.append(r.body.toInt());
    }

    const veHttpResponse restart = server.get("/restart.php");
    EXPECT_EQ(restart.status, 200) << restart.error.constData();
    EXPECT_EQ(restart.body, "true");
    // At once, while the restarting process is still ending: it keeps its
    // connection open, but refuses further requests on it.
    for (int i = 0; i < 5; ++i) {
        const veHttpResponse r = server.get("/pid.php");
        EXPECT_EQ(r.status, 200) << i << " " << r.error.constData() << "\n" << server.enablerLog().constData();
    }
    EXPECT_TRUE(veApacheTestServer::waitFor(
        [&] {
            for (pid_t pid : before) {
                if (veApacheTestServer::isAlive(pid))
                    return false;
            }
            return true;
        },
        20000));

    // Once the old processes are gone, and once the pool has refilled.
    QSet<QByteArray> servedBy;
    for (int i = 0; i < 30; ++i) {
        const veHttpResponse r = server.get("/pid.php");
        ASSERT_EQ(r.status, 200) << i << " " << r.error.constData() << "\n" << server.enablerLog().constData();
        servedBy.insert(r.body);
        if (i == 9) {
            EXPECT_GE(server.waitForIdlePhpProcesses(3, 20000).size(), 3) << "the pool refills";
        }
    }
    for (pid_t pid : before)
        EXPECT_FALSE(servedBy.contains(QByteArray::number(pid))) << pid;
    EXPECT_FALSE(server.accessLog().contains("\" 50")) << server.accessLog().constData();
    EXPECT_TRUE(server.stop());
}

// Under a steady load, three restarts, each after a php.ini value of the
// pool's scan directory has changed: no request fails, every PHP process
// from before a restart (its template included) is gone once the restart
// has answered, and every process serving after it has the new value.
TEST(UtilsUnderApacheTest, RestartsUnderLoadFailNoRequest)
{
    VEXO_REQUIRE_PROGRAM("/usr/sbin/apache2");
    VEXO_REQUIRE_PROGRAM("/usr/bin/php-cgi8.2");
    veApacheTestServer server;
    server.addSiteFile("value.php", "<?php echo getmypid(), ' ', ini_get('precision');\n");
    server.addSiteFile("restart.php", "<?php var_export(vexo_restart_php());\n");
    server.setSetting("VEXO_START", "8");
    server.setSetting("VEXO_EXTRA", "0");
    server.setSetting("VEXO_WARM_START", "true");
    // No process reaches its request limit and is replaced meanwhile.
    server.setSetting("VEXO_MAX_REQUESTS", "1000000");
    ASSERT_TRUE(server.stage());
    // The pool's PHP reads the scan directory after Debian's own.
    const QString scanDir = QFile::decodeName(server.runDirectory() + "/conf/php.d");
    ASSERT_TRUE(QDir().mkpath(scanDir));
    const QString enablerConf = QFile::decodeName(server.runDirectory() + "/conf/vexo-enabler.xml");
    QByteArray conf = readWhole(enablerConf);
    ASSERT_TRUE(conf.contains("<Environment>"));
    conf.replace("<Environment>", "<Environment>\n      <Variable name=\"PHP_INI_SCAN_DIR\" value=\":"
                                      + QFile::encodeName(scanDir) + "\"/>");
    ASSERT_TRUE(writeWhole(enablerConf, conf));
    const auto setPrecision = [&](int value) {
        return writeWhole(scanDir + QStringLiteral("/zz-test.ini"),
                                   "precision = " + QByteArray::number(value) + "\n");
    };
    ASSERT_TRUE(setPrecision(10));
    ASSERT_TRUE(server.start());
    ASSERT_GE(server.waitForIdlePhpProcesses(8, 30000).size(), 8) << server.enablerLog().right(3000).constData();

    struct Answer
    {
        std::chrono::steady_clock::time_point sent;
        int status;
        pid_t pid;
        int precision;
    };
    std::mutex lock;
    std::vector<Answer> answers;
    QList<QByteArray> failures;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            std::vector<Answer> mine;
            while (!stop.load()) {
                const auto sent = std::chrono::steady_clock::now();
                const veHttpResponse r = server.get("/value.php");
                const QList<QByteArray> fields = r.body.split(' ');
                mine.push_back({sent, r.status, fields.value(0).toInt(), fields.value(1).toInt()});
                if (r.status != 200) {
                    std::lock_guard<std::mutex> guard(lock);
                    failures.append(QByteArray::number(r.status) + " " + r.error + " " + r.body.left(200));
                }
            }
            std::lock_guard<std::mutex> guard(lock);
            answers.insert(answers.end(), mine.begin(), mine.end());
        });
    }

    struct Restart
    {
        std::chrono::steady_clock::time_point answered;
        QList<pid_t> before;
        int precision;
    };
    std::vector<Restart> restarts;
    const auto begun = std::chrono::steady_clock::now();
    for (int round = 1; round <= 3; ++round) {
        std::this_thread::sleep_until(begun + std::chrono::seconds(5 * round));
        const int precision = 10 + round;
        ASSERT_TRUE(setPrecision(precision));
        // Every process alive now started before the change.
        QList<pid_t> before = server.phpProcesses() + server.templateProcesses();
        const veHttpResponse restart = server.get("/restart.php");
        EXPECT_EQ(restart.status, 200) << restart.error.constData();
        EXPECT_EQ(restart.body, "true") << round;
        restarts.push_back({std::chrono::steady_clock::now(), before, precision});
        EXPECT_TRUE(veApacheTestServer::waitFor(
            [&] {
                return std::none_of(before.begin(), before.end(), [](pid_t pid) { return veApacheTestServer::isAlive(pid); });
            },
            10000))
            << "round " << round << ": a process from before the restart lives on";
    }
    std::this_thread::sleep_until(begun + std::chrono::seconds(20));
    stop = true;
    for (std::thread& client : clients)
        client.join();

    ASSERT_FALSE(answers.empty());
    int failed = 0;
    for (const Answer& answer : answers)
        failed += answer.status != 200;
    EXPECT_EQ(failed, 0) << "of " << answers.size() << ": " << failures.join('\n').constData();
    // An answer to a request sent after a restart has answered comes from a
    // process started after it began, with its value.
    for (const Answer& answer : answers) {
        if (answer.status != 200)
            continue;
        const Restart* last = nullptr;
        for (const Restart& restart : restarts) {
            if (answer.sent > restart.answered)
                last = &restart;
        }
        if (!last)
            continue;
        // Or a later value: a process started after the next change.
        EXPECT_FALSE(last->before.contains(answer.pid)) << answer.pid;
        EXPECT_GE(answer.precision, last->precision) << "process " << answer.pid;
    }
    EXPECT_TRUE(server.stop());
}

// A script's forked child: it waits until the next request of its process
// has begun, then prints and ends as a script does. Were it to finish its
// request on the process's kept connection, the enabler would take its
// answer for that next request's; it must answer nothing and take no
// request either, while its script runs to its end.
TEST(UtilsUnderApacheTest, AScriptsForkedChildNeverAnswers)
{
    VEXO_REQUIRE_PROGRAM("/usr/sbin/apache2");
    VEXO_REQUIRE_PROGRAM("/usr/bin/php-cgi8.2");
    veApacheTestServer server;
    server.addSiteFile("fork.php", R"(<?php
$child = pcntl_fork();
if ($child === 0) {
    for ($i = 0; $i < 3000 && !file_exists('@SCRATCH@/go'); $i++)
        usleep(10000);
    echo 'the child';
    file_put_contents('@SCRATCH@/child.work', 'done');
    exit(0);
}
file_put_contents('@SCRATCH@/child.pid', $child);
echo 'forked';
)");
    // Lets the child go, and answers once it has ended (a zombie: nobody
    // collects it) or after 5 s.
    server.addSiteFile("next.php", R"(<?php
touch('@SCRATCH@/go');
$child = (int)file_get_contents('@SCRATCH@/child.pid');
for ($i = 0; $i < 500; $i++) {
    $stat = @file_get_contents("/proc/$child/stat");
    if ($stat === false || explode(' ', $stat)[2] === 'Z')
        break;
    usleep(10000);
}
echo 'next';
)");
    server.addSiteFile("pid.php", "<?php echo getmypid();\n");
    server.setSetting("VEXO_START", "1");
    server.setSetting("VEXO_EXTRA", "0");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());

    const veHttpResponse pid = server.get("/pid.php");
    ASSERT_EQ(pid.status, 200);
    const veHttpResponse fork = server.get("/fork.php");
    ASSERT_EQ(fork.status, 200) << fork.error.constData();
    EXPECT_EQ(fork.body, "forked");
    const veHttpResponse next = server.get("/next.php");
    EXPECT_EQ(next.status, 200) << next.error.constData();
    EXPECT_EQ(next.body, "next") << "the forked child answered";
    QFile work(QFile::decodeName(server.scratchDirectory() + "/child.work"));
    EXPECT_TRUE(work.open(QIODevice::ReadOnly));
    EXPECT_EQ(work.readAll(), "done")
        << "the child's script did not run to its end";
    for (int i = 0; i < 5; ++i) {
        const veHttpResponse again = server.get("/pid.php");
        EXPECT_EQ(again.status, 200) << again.error.constData();
        EXPECT_EQ(again.body, pid.body) << "served by another process than the pool's one";
    }
    EXPECT_TRUE(server.stop());
    // The child ended without waiting for threads it does not have.
    QFile log(QFile::decodeName(server.runDirectory() + "/logs/utils.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_FALSE(log.readAll().contains("ERROR")) << log.fileName().toStdString();
}

// A script's forked children end with their PHP process: when it retires
// (a child that ignores SIGTERM is killed after the grace period) and when
// the server stops.
TEST(UtilsUnderApacheTest, AScriptsForkedChildrenEndWithTheirProcess)
{
    VEXO_REQUIRE_PROGRAM("/usr/sbin/apache2");
    VEXO_REQUIRE_PROGRAM("/usr/bin/php-cgi8.2");
    veApacheTestServer server;
    // Answers the child's pid; the child sleeps a minute, optionally deaf
    // to SIGTERM.
    server.addSiteFile("linger.php", R"(<?php
$child = pcntl_fork();
if ($child === 0) {
    if (isset($_GET['deaf']))
        pcntl_signal(SIGTERM, SIG_IGN);
    sleep(60);
    exit(0);
}
echo $child;
)");
    server.addSiteFile("pid.php", "<?php echo getmypid();\n");
    // One process, so that the three requests below are all its own: with
    // an extra one, a request that comes while the first process is being
    // given back may start and go to a second.
    server.setSetting("VEXO_START", "1");
    server.setSetting("VEXO_EXTRA", "0");
    server.setSetting("VEXO_MAX_REQUESTS", "3");
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());

    // The process retires after its third request.
    const veHttpResponse deaf = server.get("/linger.php?deaf=1");
    ASSERT_EQ(deaf.status, 200) << deaf.error.constData();
    const pid_t deafChild = deaf.body.toInt();
    ASSERT_GT(deafChild, 0) << deaf.body.constData();
    const veHttpResponse first = server.get("/pid.php");
    ASSERT_EQ(first.status, 200);
    const pid_t retiring = first.body.toInt();
    ASSERT_EQ(server.get("/pid.php").status, 200);
    EXPECT_TRUE(veApacheTestServer::waitFor([&] { return !veApacheTestServer::isAlive(retiring); }, 20000));
    EXPECT_TRUE(veApacheTestServer::waitFor([&] { return !veApacheTestServer::isAlive(deafChild); }, 20000))
        << "the child outlived its process";

    const veHttpResponse lingering = server.get("/linger.php");
    ASSERT_EQ(lingering.status, 200) << lingering.error.constData();
    const pid_t child = lingering.body.toInt();
    ASSERT_GT(child, 0) << lingering.body.constData();
    EXPECT_TRUE(server.stop());
    EXPECT_FALSE(veApacheTestServer::isAlive(child)) << "the child outlived the server";
}

// The administration page in a headless Chromium: it lists the managed
// extensions, marks the configuration changed and restarts every PHP
// process; a form sent without the session's token changes nothing.
TEST(UtilsUnderApacheTest, AdministrationPageInABrowser)
{
    VEXO_REQUIRE_PROGRAM("/usr/sbin/apache2");
    VEXO_REQUIRE_PROGRAM("/usr/bin/php-cgi8.2");
    VEXO_REQUIRE_PROGRAM("/usr/bin/chromium");
    VEXO_REQUIRE_PROGRAM("/usr/bin/chromedriver");
    VEXO_REQUIRE_PROGRAM("/usr/bin/python3");
    veApacheTestServer server;
    server.addSiteFile("admin.php", sourceFile("deploy/site/admin.php"));
    server.setSetting("VEXO_START", "3");
    useSlowPhpCgi(server);
    ASSERT_TRUE(server.stage());
    ASSERT_TRUE(server.start());
    QList<pid_t> before = server.waitForIdlePhpProcesses(3, 30000);
    ASSERT_GE(before.size(), 3) << server.enablerLog().right(3000).constData();

    for (const QByteArray& form : {QByteArray("action=restart"), QByteArray("action=restart&token=forged")}) {
        const veHttpResponse forged = server.request({"POST", "/admin.php", form});
        EXPECT_EQ(forged.status, 403) << form.constData();
        EXPECT_TRUE(forged.body.startsWith("The form has expired")) << forged.body.constData();
    }
    // A restart answers only once every other PHP process has ended: all
    // those that served the forms, and all the pool had, are still here.
    const QList<pid_t> served = server.servingPhpProcesses();
    EXPECT_FALSE(served.isEmpty());
    for (pid_t pid : served) {
        if (!before.contains(pid))
            before.append(pid);
    }
    for (pid_t pid : before)
        EXPECT_TRUE(veApacheTestServer::isAlive(pid)) << pid << ": a forged form restarted nothing";

    const QString artefacts = QStringLiteral(VEXO_TEST_BUILD_DIR "/test-artefacts");
    QDir().mkpath(artefacts);
    const QString screenshot = artefacts + QStringLiteral("/vexo-admin.png");
    QFile::remove(screenshot);
    QProcess browser;
    browser.setProcessChannelMode(QProcess::MergedChannels);
    browser.setStandardInputFile(QProcess::nullDevice());
    browser.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral(VEXO_TEST_SOURCE_DIR "/vexoutils/tests/browser/admin_page.py"),
                   QStringLiteral("http://127.0.0.1:%1/admin.php").arg(server.port()), screenshot});
    ASSERT_TRUE(browser.waitForFinished(180000)) << "the browser did not finish";
    const QByteArray out = browser.readAll();
    if (out.contains("No module named 'selenium'")) {
        if (vexoRunningInCi())
            FAIL() << "python3-selenium is missing: the test scripts must install it";
        GTEST_SKIP() << "python3-selenium is not installed";
    }
    EXPECT_EQ(browser.exitCode(), 0) << out.constData() << "\n" << server.errorLog().right(3000).constData();
    EXPECT_GT(QFileInfo(screenshot).size(), 0) << out.constData();
    for (pid_t pid : before)
        EXPECT_FALSE(veApacheTestServer::isAlive(pid)) << pid;
    EXPECT_FALSE(server.accessLog().contains("\" 50")) << server.accessLog().constData();
    EXPECT_TRUE(server.stop());
}

} // namespace
