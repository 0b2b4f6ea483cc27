// Starts real processes: php-cgi, the PHP command-line program and small
// scripts, from a thread that blocks every signal as the server's threads do.
#include "veProcess.h"
#include "veProcessTemplate.h"
#include "veTestLog.h"
#include "veThread.h"
#include "veUnixProcessConnection.h"
#include "veUnixProcessCreator.h"

#include "vexoTestSupport.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <csignal>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The template test compares a forked process's name with the last part of this path, php-cgi8.2,
// so the two must change together.
constexpr const char* PhpCgi = "/usr/bin/php-cgi8.2";
constexpr const char* PhpCli = "/usr/bin/php8.2";

// Gives an empty array when the entry can't be opened, for example because the process has been
// collected; callers treat that as an ordinary value, so their comparisons fail instead of
// crashing.
QByteArray readProc(pid_t pid, const char* entry)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QString::fromLatin1(entry)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The colon is part of the match, so a field whose name merely begins the same way is not taken. A
// line "PPid:", a tab and "123" gives "123".
QByteArray statusField(pid_t pid, const QByteArray& field)
{
    for (const QByteArray& line : readProc(pid, "status").split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed();
    // An unreadable process ends here too. The empty result differs from sixteen zeros, so a
    // vanished child can't pass a signal mask check.
    return QByteArray();
}

QString linkTarget(const QString& path)
{
    // readlink does not terminate what it writes, so the string is built from the returned length.
    char target[4096];
    ssize_t length = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return length < 0 ? QString() : QString::fromLocal8Bit(target, length);
}

// Descriptor number to what it refers to.
QMap<int, QString> openFds(pid_t pid)
{
    // The System filter matters: links such as "socket:[5]" lead to no path in the file system,
    // and QDir lists such dangling links only when it is given.
    QMap<int, QString> fds;
    const QDir dir(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& name : dir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        fds.insert(name.toInt(), linkTarget(dir.filePath(name)));
    return fds;
}

// Whether the process's fd 4 is the other end of the connection's channel:
// a packet sent on the connection's end arrives, whole, on a copy of it.
void expectChannelPaired(const vePHPProcess& process, veProcessConnection& connection)
{
    // Duplicates the child's fd 4 into this process through the pidfd that handle() returns. The
    // copy shares the child's open socket, so a packet read here is taken from the child's queue.
    const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process.handle(), 4, 0));
    // GTEST_SKIP returns from this helper only; the calling test is marked as skipped but runs on.
    if (copy < 0 && errno == EPERM)
        GTEST_SKIP() << "this system refuses to copy another process's descriptor";
    ASSERT_GE(copy, 0) << std::strerror(errno);
    int type = 0;
    socklen_t length = sizeof type;
    EXPECT_EQ(::getsockopt(copy, SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(type, SOCK_SEQPACKET);
    const char packet[] = "ask";
    // The size includes the terminating zero, so "ask" travels as 4 bytes and can be compared as a
    // string. MSG_DONTWAIT on both sides turns a wrong pairing into a failure instead of a hang.
    ASSERT_EQ(::send(connection.channel().fd(), packet, sizeof packet, MSG_DONTWAIT), static_cast<ssize_t>(sizeof packet));
    char got[16] = {};
    EXPECT_EQ(::recv(copy, got, sizeof got, MSG_DONTWAIT), static_cast<ssize_t>(sizeof packet));
    EXPECT_STREQ(got, packet);
    // Two separate flag sets: O_NONBLOCK belongs to the open socket and is read with F_GETFL,
    // while close-on-exec belongs to the descriptor and is read with F_GETFD.
    EXPECT_TRUE(::fcntl(connection.channel().fd(), F_GETFL) & O_NONBLOCK) << "the enabler's end never blocks";
    EXPECT_TRUE(::fcntl(connection.channel().fd(), F_GETFD) & FD_CLOEXEC);
    ::close(copy);
}

QString describe(const QMap<int, QString>& fds)
{
    // The map iterates by descriptor number, giving for example "0 -> socket:[5], 1 -> /dev/null"
    // in failure messages.
    QStringList parts;
    for (auto it = fds.begin(); it != fds.end(); ++it)
        parts << QStringLiteral("%1 -> %2").arg(it.key()).arg(it.value());
    return parts.join(QStringLiteral(", "));
}

// Runs a job on a veThread, as the launcher does, and keeps that thread
// alive until destroyed: children get SIGTERM when their creating thread
// ends.
class LauncherLikeThread : public veThread
{
public:
    // Returns only once the job has run, so a job may capture the caller's locals by reference.
    // There is a single job slot, so one caller at a time. A fatal assertion inside a job leaves
    // only the job; the caller still wakes and continues.
    void runJob(std::function<void()> job)
    {
        {
            // The job is stored and the flag cleared under one lock. If m_done kept its true from
            // the previous job, the wait below would return before this job had run.
            std::lock_guard<std::mutex> guard(m_lock);
            m_job = std::move(job);
            m_done = false;
        }
        m_changed.notify_all();
        std::unique_lock<std::mutex> guard(m_lock);
        // The job may already be finished when this line is reached. The predicate is tested
        // before sleeping, so the notification missed in that case does no harm.
        m_changed.wait(guard, [this] { return m_done; });
    }

    // The thread is waited for here and not in the base class, because run() uses the lock,
    // condition and job of this class, which are destroyed as soon as this body ends.
    ~LauncherLikeThread() override
    {
        stop();
        m_changed.notify_all();
        veConcurrencyCreator::instance().waitForThreads(std::list<veThread*>{this}, veConcurrencyCreator::Infinite);
        veConcurrencyCreator::instance().closeThreadHandle(this);
    }

protected:
    void run() override
    {
        std::unique_lock<std::mutex> guard(m_lock);
        while (!isStopRequested()) {
            // The timeout bounds a missed wake-up: a job posted before this thread sleeps, or a
            // stop signalled without the lock, is noticed after at most about 20 ms.
            m_changed.wait_for(guard, std::chrono::milliseconds(20));
            if (m_job) {
                // A moved-from std::function has an unspecified value, so the slot is cleared
                // explicitly; otherwise the next pass might take it for a new job.
                auto job = std::move(m_job);
                m_job = nullptr;
                // The job runs without the lock, so that runJob can reach its wait meanwhile. The
                // lock is taken again before m_done is set, since the waiting caller reads it
                // under that lock.
                guard.unlock();
                job();
                guard.lock();
                m_done = true;
                m_changed.notify_all();
            }
        }
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    // Both the job and the done flag are guarded by m_lock.
    std::function<void()> m_job;
    bool m_done = false;
};

// Gives each test its own directory and its own launcher thread. Tests create their children
// through that thread, so that the children outlive the call that started them and end with the
// fixture at the latest.
class veUnixProcessCreatorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running without a directory or a launcher.
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_launcher.start());
    }

    // Uses EXPECT because a fatal assertion can't be used in a function that returns a value; a
    // failed creation is therefore reported but still returned as null.
    std::unique_ptr<veUnixProcessConnection> binding()
    {
        std::unique_ptr<veUnixProcessConnection> connection(
            veUnixProcessConnection::create(false, QByteArray(), QFile::encodeName(m_dir.path()), 4));
        EXPECT_NE(connection, nullptr);
        return connection;
    }

    // The binding handle is closed after createProcess has returned, whether or not it succeeded,
    // because the child's fd 0 comes from that socket. The result can be read without a lock of
    // its own, as runJob returns only after the job is done.
    bool start(veUnixProcessCreator& creator, vePHPProcess& process, veUnixProcessConnection& connection)
    {
        bool started = false;
        m_launcher.runJob([&] { started = creator.createProcess(&process, &connection); });
        connection.closeBindingHandle();
        return started;
    }

    // Writing the same name again replaces the earlier script. The file is closed before its path
    // is returned, since Linux refuses to execute a file that is still open for writing.
    QByteArray script(const char* name, const QByteArray& text, mode_t mode = 0755)
    {
        const QByteArray path = QFile::encodeName(m_dir.filePath(QString::fromLatin1(name)));
        QFile file(QFile::decodeName(path));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        ::chmod(path.constData(), mode);
        return path;
    }

    QTemporaryDir m_dir;
    // Declared after m_dir and so destroyed first: the launcher has ended, and its children have
    // been sent SIGTERM, before the directory is removed.
    LauncherLikeThread m_launcher;
};

TEST_F(veUnixProcessCreatorTest, PhpCgiStartsCleanAndIsolated)
{
    VEXO_REQUIRE_PROGRAM(PhpCgi);
    ::setenv("PHP_FCGI_CHILDREN", "8", 1);
    ::setenv("_FCGI_CLIENT_PID_", "1", 1);
    // The two variables are set only while the creator is constructed. The checks on the
    // children's environments below fail if the 8 or the client pid 1 gets through from there.
    veUnixProcessCreator creator;
    ::unsetenv("PHP_FCGI_CHILDREN");
    ::unsetenv("_FCGI_CLIENT_PID_");

    // PHP_FCGI_CHILDREN is set by the pool as well, so its absence from the child shows that the
    // pool's list is filtered too, not just the server's environment.
    const veEnvironmentList poolA{{"POOL_A_ONLY", "a"}, {"PHP_FCGI_MAX_REQUESTS", "500"}, {"PHP_FCGI_CHILDREN", "4"}};
    // The two processes differ in pool variables, directory and the final flag, so anything of the
    // first that turns up in the second shows as a leak between pools.
    vePHPProcess first(PhpCgi, &poolA, QFile::encodeName(m_dir.path()), true);
    vePHPProcess second(PhpCgi, nullptr, QByteArray(), false);
    auto firstConnection = binding();
    auto secondConnection = binding();
    ASSERT_TRUE(start(creator, first, *firstConnection));
    ASSERT_TRUE(start(creator, second, *secondConnection));
    EXPECT_TRUE(first.wasReady());
    EXPECT_TRUE(second.wasReady());

    for (vePHPProcess* process : {&first, &second}) {
        const pid_t pid = process->pid();
        SCOPED_TRACE(pid);
        EXPECT_TRUE(creator.isRunning(process));
        // The mask is printed as 16 hexadecimal digits; all zeros means no blocked signal. The
        // launcher blocks every signal and a mask survives exec, so it has to be cleared for the
        // child.
        EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
        EXPECT_EQ(::getpgid(pid), pid) << "leads its own process group";
        EXPECT_EQ(::getsid(pid), ::getsid(0)) << "stays in the server's session";
        // Above fd 3 php-cgi opens files and accepts connections of its own.
        const QMap<int, QString> fds = openFds(pid);
        EXPECT_TRUE(fds.value(0).startsWith("socket:")) << describe(fds).toStdString();
        EXPECT_EQ(fds.value(1), "/dev/null");
        EXPECT_TRUE(fds.value(3).startsWith("pipe:")) << describe(fds).toStdString();
    }
    EXPECT_EQ(linkTarget(QStringLiteral("/proc/%1/cwd").arg(first.pid())), m_dir.path());
    // With an empty directory argument the child keeps the server's current directory.
    EXPECT_EQ(linkTarget(QStringLiteral("/proc/%1/cwd").arg(second.pid())), QDir::currentPath());

    // Entries in environ end with a zero byte, so contains() compares whole "NAME=value" entries.
    // The empty element after the last one matches none of the prefixes tested below.
    const QList<QByteArray> firstEnv = readProc(first.pid(), "environ").split('\0');
    const QList<QByteArray> secondEnv = readProc(second.pid(), "environ").split('\0');
    const QByteArray serverPid = "_FCGI_CLIENT_PID_=" + QByteArray::number(getpid());
    for (const char* expected : {"_FCGI_SHUTDOWN_EVENT_=3", "POOL_A_ONLY=a", "PHP_FCGI_MAX_REQUESTS=500",
                                 "_FCGI_NTAUTH_IMPERSONATE_=1"})
        EXPECT_TRUE(firstEnv.contains(expected)) << expected;
    EXPECT_TRUE(firstEnv.contains(serverPid));
    EXPECT_TRUE(secondEnv.contains("_FCGI_SHUTDOWN_EVENT_=3"));
    for (const QList<QByteArray>& env : {firstEnv, secondEnv})
        for (const QByteArray& entry : env)
            EXPECT_FALSE(entry.startsWith("PHP_FCGI_CHILDREN=") || entry.startsWith("_FCGI_MUTEX_=")) << entry.constData();
    for (const QByteArray& entry : secondEnv)
        EXPECT_FALSE(entry.startsWith("POOL_A_ONLY=") || entry.startsWith("_FCGI_CLIENT_PID_=") ||
                     entry.startsWith("PHP_FCGI_MAX_REQUESTS=") || entry.startsWith("_FCGI_NTAUTH_IMPERSONATE_="))
            << "another pool's variable reached this child: " << entry.constData();
    EXPECT_EQ(::getenv("POOL_A_ONLY"), nullptr) << "the server's own environment is untouched";

    // Asked to shut down, php-cgi ends cleanly.
    for (vePHPProcess* process : {&first, &second}) {
        EXPECT_TRUE(creator.requestShutdown(process));
        EXPECT_EQ(process->waitForExitCode(), 0);
        EXPECT_FALSE(creator.isRunning(process));
        EXPECT_TRUE(creator.requestShutdown(process)) << "asking an ended process again is harmless";
    }
}

// Uses the idle child rather than php-cgi because it opens no descriptors of its own, so the set
// can be compared exactly.
TEST_F(veUnixProcessCreatorTest, ChildGetsExactlyItsDescriptorsAndDefaultSignals)
{
    veUnixProcessCreator creator;
    // The idle child never answers. One look of 10 ms replaces the default 200 looks of 500 ms,
    // which would hold the start for 100 seconds.
    creator.setReadinessLimits(1, 10);
    // A descriptor of the server that is not close-on-exec, and an ignored
    // signal: neither may reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ::signal(SIGUSR2, SIG_IGN);
    vePHPProcess process(VE_IDLE_CHILD, nullptr, QByteArray(), false);
    auto connection = binding();
    ASSERT_TRUE(start(creator, process, *connection));
    ::signal(SIGUSR2, SIG_DFL);
    ::close(leaked);

    const pid_t pid = process.pid();
    const QMap<int, QString> fds = openFds(pid);
    EXPECT_EQ(fds.keys(), (QList<int>{0, 1, 2, 3, 4})) << describe(fds).toStdString();
    // Both links are compared by target, so this holds wherever the test's standard error goes.
    EXPECT_EQ(linkTarget(QStringLiteral("/proc/self/fd/2")), fds.value(2)) << "the server's standard error";
    EXPECT_TRUE(readProc(pid, "environ").split('\0').contains("_FCGI_PROCESS_CHANNEL_=4"));
    expectChannelPaired(process, *connection);
    EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
    EXPECT_EQ(statusField(pid, "SigIgn"), "0000000000000000");
    creator.terminate(&process);
}

TEST_F(veUnixProcessCreatorTest, UnusablePathsAreReportedOncePerPath)
{
    veTestLog log;
    veUnixProcessCreator creator;
    const QByteArray missing = QFile::encodeName(m_dir.filePath("no-such-php-cgi"));
    const QByteArray directory = QFile::encodeName(m_dir.path());
    // Two attempts on two paths make four failed starts, yet each path may appear in the log just
    // once. The attempts use new process objects, so the memory of a reported path can't lie in
    // the process.
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (const QByteArray& path : {missing, directory}) {
            vePHPProcess process(path, nullptr, QByteArray(), false);
            auto connection = binding();
            EXPECT_FALSE(start(creator, process, *connection));
            // The pid stays -1 because the path is rejected before there is a child.
            EXPECT_EQ(process.pid(), -1);
            EXPECT_FALSE(creator.isRunning(&process));
        }
    }
    const QByteArray text = log.text();
    for (const QByteArray& path : {missing, directory})
        EXPECT_EQ(text.count("Error: Can not start process " + path +
                             " for binding (path does not direct to a a regular executable file)\n"),
                  1);
}

TEST_F(veUnixProcessCreatorTest, ChildThatEndsAtOnceFailsTheStart)
{
    veTestLog log;
    veUnixProcessCreator creator;
    struct Case {
        QByteArray path;
        QByteArray message;
    };
    // The exit status picks the severity: 7 gives an error, 0 a warning. The file with mode 0644
    // is a regular file, so it passes the path check and fails at exec instead, with code 13
    // (EACCES).
    const QList<Case> cases{
        {script("exits-with-7", "#!/bin/sh\nexit 7\n"),
         "Error: Process terminated right after start. It exited with status 7.\n"},
        // Ending at once with status 0 is what a PHP process started during
        // a restart of all of them does: no error.
        {script("exits-with-0", "#!/bin/sh\nexit 0\n"),
         "Warning: Process terminated right after start. It exited with status 0.\n"},
        {script("not-executable", "#!/bin/sh\nexit 0\n", 0644), "Error: Unable to launch new PHP process. Code 13\n"},
    };
    for (const Case& c : cases) {
        vePHPProcess process(c.path, nullptr, QByteArray(), false);
        auto connection = binding();
        EXPECT_FALSE(start(creator, process, *connection)) << c.path.constData();
        EXPECT_FALSE(creator.isRunning(&process));
    }
    // Only this part depends on the command-line PHP; the script cases above need just /bin/sh.
    if (::access(PhpCli, X_OK) == 0) {
        // The command-line PHP reads its standard input, finds a socket
        // that is not connected and ends.
        vePHPProcess process(PhpCli, nullptr, QByteArray(), false);
        auto connection = binding();
        EXPECT_FALSE(start(creator, process, *connection));
        // Any status is accepted, as long as the child has been collected.
        EXPECT_NE(process.exitCode(), veProcess::StillActive);
        EXPECT_TRUE(log.text().contains("Process terminated right after start. It exited with status "));
    }
    const QByteArray text = log.text();
    for (const Case& c : cases)
        EXPECT_TRUE(text.contains(c.message)) << c.message.constData();
}

TEST_F(veUnixProcessCreatorTest, SilentChildIsKeptWithAWarning)
{
    veTestLog log;
    veUnixProcessCreator creator;
    // Two looks of 50 ms: the start gives up waiting after about 100 ms.
    creator.setReadinessLimits(2, 50);
    // Accepts nothing and never answers, but keeps running.
    vePHPProcess process(VE_IDLE_CHILD, nullptr, QByteArray(), false);
    auto connection = binding();
    // Running out of looks is not a failed start: the process is kept, and only wasReady() tells
    // the difference.
    ASSERT_TRUE(start(creator, process, *connection));
    EXPECT_FALSE(process.wasReady());
    EXPECT_TRUE(creator.isRunning(&process));
    EXPECT_EQ(log.count("Warning: Process " + QByteArray::number(process.pid()) +
                        " was not ready to accept requests within a reasonable time.\n"),
              1);

    creator.terminate(&process);
    EXPECT_FALSE(creator.isRunning(&process));
    // Death by a signal is reported as 128 plus its number, as shells do; for SIGKILL that is 128
    // + 9 = 137.
    EXPECT_EQ(process.exitCode(), 128 + SIGKILL);
}

TEST_F(veUnixProcessCreatorTest, StopRequestAbandonsTheStartAndLeavesNoChild)
{
    veUnixProcessCreator creator;
    vePHPProcess process(VE_IDLE_CHILD, nullptr, QByteArray(), false);
    auto connection = binding();
    // Starts as true, so the false checked below must come from createProcess. The job is posted
    // directly because start() passes no stop callback.
    bool started = true;
    m_launcher.runJob([&] { started = creator.createProcess(&process, connection.get(), [] { return true; }); });
    EXPECT_FALSE(started);
    // The pid is kept after the child's end, which lets the checks below look for that very
    // process.
    ASSERT_GT(process.pid(), 0);
    EXPECT_FALSE(creator.isRunning(&process)) << "the child was killed and collected";
    // Signal 0 only tests whether the pid exists. An uncollected zombie would still be found, so
    // the failure shows that the child was collected.
    EXPECT_NE(::kill(process.pid(), 0), 0);
}

// Tests the condition before each sleep and once more at the limit: with a timeout of 20 it is
// called at 0, 10 and 20 ms, then the result is false. Only the sleeps are counted, so a slow
// condition lengthens the wait.
bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    for (int waited = 0; !done(); waited += 10) {
        if (waited >= timeoutMs)
            return false;
        ::usleep(10000);
    }
    return true;
}

// The scheduling policy (SCHED_OTHER, SCHED_IDLE...) from /proc/<pid>/stat,
// which a zombie keeps until it is collected; -1 when unreadable.
int schedulingPolicy(pid_t pid)
{
    const QByteArray stat = readProc(pid, "stat");
    // The process name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the last one marks its end.
    const qsizetype end = stat.lastIndexOf(')');
    if (end < 0)
        return -1;
    // The fields after the name start with the state, field 3; the policy
    // is field 41.
    const QList<QByteArray> fields = stat.mid(end + 2).split(' ');
    // Index 0 holds field 3, so field 41 is at index 41 - 3 = 38.
    return fields.size() > 38 ? fields[38].toInt() : -1;
}

// Alive: not ended, and not a zombie either.
bool alive(pid_t pid)
{
    // In "123 (sleep) S 1" the state is two characters after the closing parenthesis. A process
    // already collected has no stat to read and counts as not alive.
    const QByteArray stat = readProc(pid, "stat");
    const qsizetype end = stat.lastIndexOf(')');
    return end > 0 && stat.size() > end + 2 && stat[end + 2] != 'Z';
}

// A leader whose group holds a process that ends at SIGTERM and one that
// ignores it; it writes their pids to files.
QByteArray groupLeaderScript(const QString& directory)
{
    const QByteArray dir = QFile::encodeName(directory);
    // Each pid file is renamed into place, so it never appears half written, and deaf.pid comes
    // last, so its presence implies both. An ignored signal stays ignored across exec, which makes
    // the second sleep deaf to SIGTERM. The final exec keeps the shell's pid, so the idle child
    // leads the group the sleeps belong to.
    return "#!/bin/sh\n"
           "sleep 60 &\n"
           "echo $! > " + dir + "/plain.tmp && mv " + dir + "/plain.tmp " + dir + "/plain.pid\n"
           "(trap '' TERM; exec sleep 60) &\n"
           "echo $! > " + dir + "/deaf.tmp && mv " + dir + "/deaf.tmp " + dir + "/deaf.pid\n"
           "exec " VE_IDLE_CHILD "\n";
}

// Gives 0 when the file can't be read. To kill, 0 means the caller's own process group, so a
// result must be checked before it is signalled.
pid_t pidFrom(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
}

// What a PHP process's scripts forked ends with it: the rest of its group
// gets SIGTERM when the process has ended, or when it is asked to end, and
// SIGKILL after the grace period; at stop, nobody collecting the leaders,
// the creator waits for that.
TEST_F(veUnixProcessCreatorTest, TheRestOfAnEndingProcesssGroupEnds)
{
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked to end" : "ended");
        QTemporaryDir dir;
        veUnixProcessCreator creator;
        creator.setReadinessLimits(1, 10);
        // Shortens the grace period from 5000 ms, so that SIGKILL is due 200 ms after SIGTERM.
        creator.setProcessGroupGrace(200);
        vePHPProcess leader(script(asked ? "asked-leader" : "ended-leader", groupLeaderScript(dir.path())), nullptr,
                            QByteArray(), false);
        auto connection = binding();
        ASSERT_TRUE(start(creator, leader, *connection));
        ASSERT_TRUE(waitFor([&] { return QFile::exists(dir.filePath("deaf.pid")); }, 10000));
        const pid_t plain = pidFrom(dir.filePath("plain.pid"));
        const pid_t deaf = pidFrom(dir.filePath("deaf.pid"));
        // Besides confirming the group, these two checks stop the test on a pid of 0, before the
        // kill calls at the end.
        ASSERT_EQ(::getpgid(plain), leader.pid());
        ASSERT_EQ(::getpgid(deaf), leader.pid());

        if (asked) {
            // The leader ends at SIGTERM; nobody collects it.
            EXPECT_TRUE(creator.requestShutdown(&leader));
            EXPECT_TRUE(waitFor([&] { return !alive(plain); }, 10000));
            // Nothing polls for overdue groups in this case, so this call itself has to see the
            // grace period through and kill what is left.
            creator.finishProcessGroups();
        } else {
            creator.terminate(&leader);
            ASSERT_FALSE(creator.isRunning(&leader));
            creator.endProcessGroup(&leader);
            EXPECT_TRUE(waitFor([&] { return !alive(plain); }, 10000));
            // One call is not enough, since the grace period may still be running; the condition
            // therefore calls it again every 10 ms until the deaf process is gone.
            EXPECT_TRUE(waitFor(
                [&] {
                    creator.endOverdueProcessGroups();
                    return !alive(deaf);
                },
                10000));
        }
        // Killed: it ends as soon as the kernel has it run.
        EXPECT_TRUE(waitFor([&] { return !alive(deaf); }, 10000))
            << "the process deaf to SIGTERM outlived its group's end";
        ::kill(deaf, SIGKILL);
        ::kill(plain, SIGKILL);
        // In the asked case the leader has been a zombie until now; this collects it.
        leader.waitForExitCode();
    }
}

// A template started with the extension manager forks the processes it is
// ordered to start: children of this process, with the contract of a
// process started on its own. A PHP without the manager is told apart.
TEST_F(veUnixProcessCreatorTest, TemplateForksOrderedProcesses)
{
    VEXO_REQUIRE_PROGRAM(PhpCgi);
    const QByteArray withManager = script("manager.ini", "zend_extension=" VEM_LIBRARY "\nvexo.log_dir=" +
                                                             QFile::encodeName(m_dir.path()) + "\n", 0644);
    const QByteArray plain = script("plain.ini", "display_errors=0\n", 0644);
    // The limit of 7 is checked again below through the connection's requestLimit().
    const veEnvironmentList managed{{"PHPRC", withManager}, {"PHP_FCGI_MAX_REQUESTS", "7"}};
    const veEnvironmentList unmanaged{{"PHPRC", plain}};
    veUnixProcessCreator creator;

    // Allows 2000 pauses of 5 ms, about 10 seconds. After a success the condition is evaluated
    // once more for the return value, so it must still hold when asked again.
    auto pollUntil = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };

    {
        SCOPED_TRACE("a PHP without the manager");
        vePHPTemplate tmpl(PhpCgi, &unmanaged, QByteArray(), false, binding());
        veTemplateState state = veTemplateState::Starting;
        // Starting, polling and ending all run on the launcher, since a template too gets SIGTERM
        // when the thread that created it ends.
        m_launcher.runJob([&] {
            ASSERT_TRUE(creator.beginTemplate(&tmpl));
            pollUntil([&] { return (state = creator.pollTemplate(&tmpl)) != veTemplateState::Starting; });
            creator.endTemplate(&tmpl);
        });
        EXPECT_EQ(state, veTemplateState::NoManager);
        EXPECT_NE(tmpl.collectExitCode(), veProcess::StillActive);
    }

    vePHPTemplate tmpl(PhpCgi, &managed, QByteArray(), false, binding());
    // Held by pointer because the creator tracks begun starts by the process's address, which must
    // not change when the vector grows.
    std::vector<std::unique_ptr<vePHPProcess>> processes;
    std::vector<std::unique_ptr<veUnixProcessConnection>> connections;
    m_launcher.runJob([&] {
        ASSERT_TRUE(creator.beginTemplate(&tmpl));
        ASSERT_TRUE(pollUntil([&] { return creator.pollTemplate(&tmpl) == veTemplateState::Ready; }));
        for (int i = 0; i < 2; ++i) {
            connections.push_back(binding());
            processes.push_back(std::make_unique<vePHPProcess>(PhpCgi, &managed, QByteArray(), false));
            // Both processes are ordered before either is polled, so two starts are pending on one
            // template at the same time. The binding handle is closed once the order, which
            // carries the socket, has been given.
            ASSERT_TRUE(creator.orderProcess(&tmpl, processes.back().get(), connections.back().get()));
            connections.back()->closeBindingHandle();
        }
        for (auto& process : processes) {
            // The loop variable refers to the vector's element, so the address difference is its
            // index and picks the connection the process was ordered with.
            veUnixProcessConnection* connection = connections[&process - &processes[0]].get();
            ASSERT_TRUE(pollUntil([&] { return creator.pollStart(process.get(), connection) != veStartState::Waiting; }));
        }
    });
    EXPECT_EQ(readProc(tmpl.pid(), "comm"), "php-template\n");
    for (size_t i = 0; i < processes.size(); ++i) {
        vePHPProcess* process = processes[i].get();
        const pid_t pid = process->pid();
        SCOPED_TRACE(pid);
        ASSERT_TRUE(process->wasReady());
        EXPECT_NE(pid, tmpl.pid());
        EXPECT_EQ(statusField(pid, "PPid"), QByteArray::number(::getpid())) << "a child of this process";
        EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
        EXPECT_EQ(::getpgid(pid), pid);
        // A forked process bears php-cgi's name, not the php-template name it would inherit from
        // the template.
        EXPECT_EQ(readProc(pid, "comm"), "php-cgi8.2\n");
        // The normal policy while it serves; the loop further down expects SCHED_IDLE once it has
        // ended.
        EXPECT_EQ(schedulingPolicy(pid), SCHED_OTHER);
        EXPECT_EQ(connections[i]->requestLimit(), 7);
        const QMap<int, QString> fds = openFds(pid);
        EXPECT_TRUE(fds.value(0).startsWith("socket:")) << describe(fds).toStdString();
        EXPECT_EQ(fds.value(1), "/dev/null");
        EXPECT_TRUE(fds.value(3).startsWith("pipe:")) << describe(fds).toStdString();
        EXPECT_NE(fds.value(3), openFds(tmpl.pid()).value(3)) << "its own shutdown pipe, not the template's";
        EXPECT_TRUE(fds.value(4).startsWith("socket:")) << describe(fds).toStdString();
        EXPECT_NE(fds.value(4), openFds(tmpl.pid()).value(4)) << "its own channel, not the template's";
        expectChannelPaired(*process, *connections[i]);
    }
    // Each process listens on the socket of its own connection, though both came from one
    // template.
    EXPECT_NE(openFds(processes[0]->pid()).value(0), openFds(processes[1]->pid()).value(0));

    for (auto& process : processes) {
        EXPECT_TRUE(creator.requestShutdown(process.get()));
        // Ended but not collected, it still shows the priority it ended at:
        // a forked process's end yields to the processes that serve.
        siginfo_t info{};
        // WNOWAIT waits for the end but leaves the zombie in place, so its stat can still be read
        // and waitForExitCode can still collect the status.
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(process->pid()), &info, WEXITED | WNOWAIT), 0);
        EXPECT_EQ(schedulingPolicy(process->pid()), SCHED_IDLE);
        EXPECT_EQ(process->waitForExitCode(), 0);
    }
    m_launcher.runJob([&] { creator.endTemplate(&tmpl); });
    // Status 0 tells an end of its own from a kill after the 500 ms wait in endTemplate, which
    // would give 137.
    EXPECT_EQ(tmpl.collectExitCode(), 0) << "a template whose channel closes ends by itself";
}

} // namespace
