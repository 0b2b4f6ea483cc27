// The restart of all PHP processes and the configuration-change flag among
// several real php-cgi processes, each started as the enabler starts them:
// a listening socket as standard input and the shutdown pipe as descriptor
// 3. The test itself holds named objects where a PHP process would.
#include "UtilsPhpTestFixture.h"

#include "VNamedEvent.h"
#include "VNamedObjects.h"
#include "VNamedSemaphore.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <future>
#include <memory>
#include <thread>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace utilstest;
using Process = std::unique_ptr<FastCgiTestProcess>;

bool exitedWithZero(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class UtilsRestartTest : public UtilsInPhpCgiTest
{
protected:
    void SetUp() override
    {
        UtilsInPhpCgiTest::SetUp();
        if (IsSkipped())
            return;
        ini = writeIni({});
        pidPage = script("pid.php", "<?php echo getmypid();\n");
        // The server software decides the restart permission.
        restartPage = script("restart.php", R"(<?php
$restarted = vexo_restart_php();
// Processes named by OTHERS have ended when their /proc entry is gone or a
// zombie.
$gone = [];
foreach (array_filter(explode(',', $_SERVER['OTHERS'] ?? '')) as $pid) {
    $stat = @file_get_contents("/proc/$pid/stat");
    $gone[] = $stat === false || explode(' ', $stat)[2] === 'Z';
}
echo json_encode(['restarted' => $restarted, 'othersGone' => $gone]);
)");
        configPage = script("config.php", "<?php if (isset($_SERVER['MARK'])) vexo_set_configuration_changed();\n"
                                          "var_export(vexo_is_configuration_changed());\n");
        VNamedObjects::setDirectory(ipcDir());
    }
    void TearDown() override { VNamedObjects::setDirectory(QString()); }

    // As the enabler starts its processes, with the shutdown pipe.
    Process start(const char* name)
    {
        FastCgiTestProcess::Options options;
        options.shutdownPipe = true;
        return start(name, options);
    }
    Process start(const char* name, FastCgiTestProcess::Options options)
    {
        options.name = QString::fromLatin1(name);
        auto process = std::make_unique<FastCgiTestProcess>(QString::fromLatin1(phpCgi), ini, dir.path(), options);
        EXPECT_TRUE(process->started()) << name;
        return process;
    }

    // The process's pid, once it answers; 0 when it does not within
    // `timeoutMs`.
    pid_t servedPid(FastCgiTestProcess& process, int timeoutMs = 30000)
    {
        const FastCgiTestProcess::Response response = process.run(pidPage, {}, timeoutMs);
        return response.ended ? body(response).toInt() : 0;
    }

    std::future<FastCgiTestProcess::Response> restartIn(FastCgiTestProcess& process, const QByteArray& others = {})
    {
        const FastCgiTestProcess::Params params = {{"SERVER_SOFTWARE", "Apache/2.4.57 (Debian)"}, {"OTHERS", others}};
        return std::async(std::launch::async, [&process, params, page = restartPage] {
            return process.run(page, params, 60000);
        });
    }

    QByteArray configurationChanged(FastCgiTestProcess& process, bool mark = false)
    {
        FastCgiTestProcess::Params params;
        if (mark)
            params.append(qMakePair(QByteArray("MARK"), QByteArray("1")));
        const FastCgiTestProcess::Response response = process.run(configPage, params);
        return response.ended ? body(response) : QByteArray("no answer");
    }

    QString ini;
    QString pidPage;
    QString restartPage;
    QString configPage;
};

// The report on the answer's last line, after the restart's notice.
QJsonObject json(const FastCgiTestProcess::Response& response)
{
    const QByteArray text = body(response);
    return QJsonDocument::fromJson(text.mid(text.lastIndexOf('\n') + 1)).object();
}

// A calls the restart while B sleeps in a request and C is idle: C ends at
// once, B's sleep is not cut short and its whole answer goes out before it
// ends, A's answer comes once both are gone, and every one ends with
// status 0.
TEST_F(UtilsRestartTest, RestartEndsTheOthersAfterTheirCurrentRequest)
{
    const QString sleepPage = script("sleep.php", R"(<?php
file_put_contents($_SERVER['STARTED'], getmypid());
$left = sleep(2);
echo json_encode(['left' => $left]), "\n", str_repeat('x', 200000);
)");
    const QString started = dir.file(QStringLiteral("sleeping"));
    Process b = start("b"), c = start("c"), a = start("a");
    const pid_t pidB = servedPid(*b), pidC = servedPid(*c);
    ASSERT_TRUE(pidB && pidC && servedPid(*a)) << b->standardError().toStdString();

    auto sleeping = std::async(std::launch::async, [&] {
        return b->run(sleepPage, {{"STARTED", QFile::encodeName(started)}}, 30000);
    });
    ASSERT_TRUE(vexotest::waitFor([&] { return QFile::exists(started); }, 10000));
    auto answer = restartIn(*a, QByteArray::number(pidB) + ',' + QByteArray::number(pidC));
    EXPECT_TRUE(exitedWithZero(c->wait(10000))) << "the idle process did not end";
    EXPECT_TRUE(b->alive()) << "the busy process ended during its request";

    const FastCgiTestProcess::Response slept = sleeping.get();
    ASSERT_TRUE(slept.ended) << b->standardError().toStdString();
    const QByteArray sleptBody = body(slept);
    EXPECT_TRUE(sleptBody.startsWith("{\"left\":0}\n")) << "the sleep was cut short: " << sleptBody.left(80).toStdString();
    EXPECT_EQ(sleptBody.size(), 11 + 200000);
    EXPECT_TRUE(exitedWithZero(b->wait(10000)));

    const FastCgiTestProcess::Response response = answer.get();
    ASSERT_TRUE(response.ended) << a->standardError().toStdString();
    EXPECT_EQ(json(response).value(QStringLiteral("restarted")), QJsonValue(true)) << response.out.toStdString();
    EXPECT_EQ(json(response).value(QStringLiteral("othersGone")).toArray(), (QJsonArray{true, true}));
    EXPECT_TRUE(exitedWithZero(a->wait(10000)));

    const QByteArray log = utilsLog();
    for (const char* line : {"Termination thread exiting process", "Shutdown manager is resetting the shutdown event",
                             "Shutdown manager is reseting the shutdown in progress event",
                             "Unable to locate fcgi shutdown function"})
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.toStdString();
    // Nothing of the protocol outlives its processes.
    EXPECT_TRUE(QDir(ipcDir()).entryList(QDir::Files).isEmpty()) << QDir(ipcDir()).entryList().join(' ').toStdString();
}

// A process started while the restart waits for a process that has not
// ended yet serves at once, and the restart does not wait for it; it joins
// the protocol once the restart has finished, or once the restarting
// process has died.
TEST_F(UtilsRestartTest, ProcessesStartedDuringTheRestartServeAtOnce)
{
    for (const bool restarterDies : {false, true}) {
        SCOPED_TRACE(restarterDies ? "the restarter is killed" : "the last holder lets go");
        const qsizetype logged = utilsLog().size();
        // Stands for a PHP process that has not ended yet.
        auto holder = std::make_unique<VNamedSemaphore>(QString::fromLatin1("ShutdownPoolSemaphore"), 1, INT_MAX);
        ASSERT_TRUE(holder->isOk()) << holder->errorString().toStdString();
        Process a = start("a");
        ASSERT_TRUE(servedPid(*a));
        auto answer = restartIn(*a);
        ASSERT_TRUE(vexotest::waitFor(
            [] { return VNamedEvent::exists(QStringLiteral("_FCGI_SHUTDOWN_IN_PROGRESS_")); }, 10000));

        Process d = start("d");
        EXPECT_NE(servedPid(*d), 0) << "not served during the restart: " << d->standardError().toStdString();
        EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

        if (restarterDies) {
            a->kill(SIGKILL);
            a->wait(10000);
            answer.wait();
        } else {
            holder.reset();
            const FastCgiTestProcess::Response response = answer.get();
            EXPECT_EQ(json(response).value(QStringLiteral("restarted")), QJsonValue(true))
                << response.out.toStdString();
            EXPECT_TRUE(exitedWithZero(a->wait(10000)));
        }
        const QByteArray done = restarterDies
            ? QByteArray("WARNING] The process that began the restart of the PHP processes has ended before it")
            : "Shutdown is completed. Process " + QByteArray::number(d->pid());
        EXPECT_TRUE(vexotest::waitFor([&] { return utilsLog().mid(logged).contains(done); }, 10000))
            << utilsLog().mid(logged).toStdString();
        EXPECT_TRUE(d->alive());
        EXPECT_NE(servedPid(*d), 0) << d->standardError().toStdString();
    }
}

// A restart asked for while one is in progress answers true and ends nobody.
TEST_F(UtilsRestartTest, RestartInProgressIsLeftAlone)
{
    Process f = start("f"), g = start("g");
    ASSERT_TRUE(servedPid(*f) && servedPid(*g));
    VNamedEvent initiator(QStringLiteral("_FCGI_RESTART_INITIATOR_"), true, false);
    VNamedEvent inProgress(QStringLiteral("_FCGI_SHUTDOWN_IN_PROGRESS_"), true, false);
    const FastCgiTestProcess::Response response = restartIn(*f).get();
    EXPECT_EQ(json(response).value(QStringLiteral("restarted")), QJsonValue(true)) << response.out.toStdString();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(f->alive());
    EXPECT_TRUE(g->alive());
    EXPECT_NE(servedPid(*g), 0);
    EXPECT_TRUE(utilsLog().contains("Restart called when shutdown was in progress - ignoring."));
}

// One process marks the configuration changed: every running process and
// any started while they live report it; once they have ended, processes
// report an unchanged configuration, and a new change is seen again.
TEST_F(UtilsRestartTest, ConfigurationChangeLastsWhileProcessesWithTheOldOneLive)
{
    const qsizetype started = utilsLog().size();
    Process p1 = start("p1"), p2 = start("p2");
    ASSERT_TRUE(servedPid(*p1) && servedPid(*p2));
    // A process serves before its configuration watcher has its event:
    // the change is marked once both watchers listen.
    ASSERT_TRUE(vexotest::waitFor(
        [&] { return utilsLog().mid(started).count("ConfigWatcherThread: handle created") >= 2; }, 10000))
        << utilsLog().mid(started).toStdString();
    EXPECT_EQ(configurationChanged(*p1), "false");
    configurationChanged(*p1, true);
    for (FastCgiTestProcess* p : {p1.get(), p2.get()})
        EXPECT_TRUE(vexotest::waitFor([&] { return configurationChanged(*p) == "true"; }, 10000)) << p->pid();

    Process p3 = start("p3");
    EXPECT_EQ(configurationChanged(*p3), "true");
    // Its watcher waits for the old processes: it cannot signal yet.
    const qsizetype logged = utilsLog().size();
    configurationChanged(*p3, true);
    EXPECT_TRUE(utilsLog().mid(logged).contains("ERROR] Config Watcher Thread SetEvent failed.")) << utilsLog().toStdString();

    // As the enabler ends a process: its shutdown pipe closed, and SIGTERM.
    for (FastCgiTestProcess* p : {p1.get(), p2.get()}) {
        p->closeShutdownPipe();
        p->kill(SIGTERM);
        EXPECT_TRUE(exitedWithZero(p->wait(10000))) << p->pid();
    }
    EXPECT_EQ(configurationChanged(*p3), "false");
    Process p4 = start("p4");
    EXPECT_EQ(configurationChanged(*p4), "false");

    // p3's watcher listens again once the old processes are gone.
    EXPECT_TRUE(vexotest::waitFor([&] { return utilsLog().mid(logged).contains("ConfigWatcherThread: handle created"); },
                                  10000));
    configurationChanged(*p4, true);
    for (FastCgiTestProcess* p : {p3.get(), p4.get()})
        EXPECT_TRUE(vexotest::waitFor([&] { return configurationChanged(*p) == "true"; }, 10000)) << p->pid();
}

// The shutdown event is taken only when it is the read end of a pipe; it is
// then kept from the programs a script starts, and its closing alone ends
// the process. Anything else in the variable is ignored with a warning.
TEST_F(UtilsRestartTest, ShutdownEventIsThePipeOrIgnored)
{
    const QString fdInfo = script("fdinfo.php", "<?php echo file_get_contents('/proc/self/fdinfo/3');\n");
    const struct
    {
        const char* value; // null: the harness's real pipe
        const char* warning;
    } cases[] = {
        {nullptr, nullptr},
        {"_FCGI_SHUTDOWN_EVENT_=7", "_FCGI_SHUTDOWN_EVENT_ ignored: descriptor 7 is not open"},
        {"_FCGI_SHUTDOWN_EVENT_=x3", "_FCGI_SHUTDOWN_EVENT_ ignored: 'x3' is not a descriptor number"},
        {"_FCGI_SHUTDOWN_EVENT_=1", "_FCGI_SHUTDOWN_EVENT_ ignored: descriptor 1 is a standard one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "the pipe");
        const qsizetype logged = utilsLog().size();
        FastCgiTestProcess::Options options;
        options.shutdownPipe = !c.value;
        if (c.value)
            options.environment.append(c.value);
        Process p = start("p", options);
        ASSERT_NE(servedPid(*p), 0) << p->standardError().toStdString();
        const QByteArray log = utilsLog().mid(logged);
        EXPECT_EQ(log.contains("ignored:"), c.warning != nullptr) << log.toStdString();
        if (c.warning) {
            EXPECT_TRUE(log.contains(QByteArray("WARNING] ") + c.warning)) << log.toStdString();
            continue;
        }
        // flags: in octal; 02000000 is O_CLOEXEC.
        const QByteArray info = body(p->run(fdInfo));
        const qsizetype at = info.indexOf("flags:");
        ASSERT_GE(at, 0) << info.toStdString();
        const qulonglong flags = info.mid(at + 6, info.indexOf('\n', at) - at - 6).trimmed().toULongLong(nullptr, 8);
        EXPECT_TRUE(flags & 02000000) << info.toStdString();
        p->closeShutdownPipe();
        EXPECT_TRUE(exitedWithZero(p->wait(5000))) << "the pipe's closing alone ends the process";
    }
}

// A php-cgi that forks its serving processes after start-up leaves the
// background threads with the parent: in a serving child the restart
// answers false at once instead of waiting for a thread that is not there,
// and the child still ends cleanly.
TEST_F(UtilsRestartTest, ForkedServingProcessHasNoTerminationThread)
{
    FastCgiTestProcess::Options options;
    options.environment = {"PHP_FCGI_CHILDREN=1"};
    options.shutdownPipe = true;
    Process parent = start("forking", options);
    const pid_t child = servedPid(*parent);
    ASSERT_NE(child, 0) << parent->standardError().toStdString();
    EXPECT_NE(child, parent->pid()) << "served by the forked child";
    const qsizetype logged = utilsLog().size();
    const FastCgiTestProcess::Response response = restartIn(*parent).get();
    EXPECT_EQ(json(response).value(QStringLiteral("restarted")), QJsonValue(false)) << response.out.toStdString();
    EXPECT_TRUE(utilsLog().mid(logged).contains("Termination thread is not active.")) << utilsLog().toStdString();
    EXPECT_EQ(servedPid(*parent), child) << "the child still serves";
    parent->kill(SIGTERM);
    EXPECT_NE(parent->wait(10000), -1);
    EXPECT_TRUE(vexotest::waitFor([&] { return ::kill(child, 0) != 0; }, 10000)) << "the child lives on";
}

// A process whose parent dies (the web server's child, as the enabler
// starts them) ends by itself with status 0, also when it has no shutdown
// pipe (which would fire with the parent's end).
TEST_F(UtilsRestartTest, ProcessEndsWithItsParent)
{
    // Orphans come to this process, which then sees how they end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    vexotest::Child parent([&] {
        ::close(report[0]);
        FastCgiTestProcess::Options options;
        options.name = QStringLiteral("orphan");
        FastCgiTestProcess php(QString::fromLatin1(phpCgi), ini, dir.path(), options);
        const pid_t pid = php.pid();
        if (::write(report[1], &pid, sizeof pid) != sizeof pid || !servedPid(php))
            return 1;
        ::pause();
        return 0;
    });
    ::close(report[1]);
    pid_t orphan = 0;
    ASSERT_EQ(::read(report[0], &orphan, sizeof orphan), ssize_t(sizeof orphan));
    ::close(report[0]);
    // Served once: its module start-up is over and its threads run.
    ASSERT_TRUE(vexotest::waitFor([&] { return utilsLog().contains("Termination thread starting."); }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    parent.kill(SIGKILL);
    parent.wait();
    int status = -1;
    const bool ended = vexotest::waitFor([&] { return ::waitpid(orphan, &status, WNOHANG) == orphan; }, 5000);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    if (!ended) {
        ::kill(orphan, SIGKILL);
        ::waitpid(orphan, &status, 0);
    }
    EXPECT_TRUE(ended) << "the orphan lived on";
    EXPECT_TRUE(exitedWithZero(status)) << status;
    EXPECT_TRUE(utilsLog().contains("Termination thread: the parent process has ended. Process "
                                    + QByteArray::number(orphan)))
        << utilsLog().toStdString();
}

} // namespace
