// Pools of real php-cgi processes, served through the load balancer by a
// minimal FastCGI client.
#include "veConfig.h"
#include "vePHPProcessPoolImpl.h"
#include "vePHPProcessPoolsMaintainerImpl.h"
#include "vePlatformToolkit.h"
#include "veProcessCreator.h"
#include "veProcessPoolCreatorImpl.h"
#include "veProcessPoolDescriptorImpl.h"
#include "veTestLog.h"

#include "vexoTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>

#include <sys/wait.h>

namespace {

constexpr const char* PhpCgi = "/usr/bin/php-cgi8.2";
constexpr const char* PhpCli = "/usr/bin/php8.2";
constexpr const char* PoolA = "application/x-httpd-php";
constexpr const char* PoolB = "application/x-httpd-php-b";

QByteArray record(int type, const QByteArray& content)
{
    QByteArray bytes(8, '\0');
    bytes[0] = 1;
    bytes[1] = char(type);
    bytes[3] = 1; // request id 1
    bytes[4] = char((content.size() >> 8) & 0xFF);
    bytes[5] = char(content.size() & 0xFF);
    return bytes + content;
}

QByteArray pair(const QByteArray& name, const QByteArray& value)
{
    return char(name.size()) + (char(value.size()) + name + value);
}

// Runs one script through a connection of the pool and returns its output,
// or an empty array when the connection turned out to be unusable.
QByteArray runScript(veConnectionRef connection, const QByteArray& script)
{
    if (!connection->connect())
        return QByteArray();
    // Counted as the request flow counts it, so that the pool knows a
    // process's last request.
    connection->countRequest();
    QByteArray request = record(1, QByteArray("\0\1\0\0\0\0\0\0", 8)); // BEGIN_REQUEST, responder
    request += record(4, pair("SCRIPT_FILENAME", script) + pair("REQUEST_METHOD", "GET") + pair("REDIRECT_STATUS", "200"));
    request += record(4, QByteArray());
    request += record(5, QByteArray());
    QByteArray output;
    try {
        size_t written = 0;
        connection->write(request.constData(), request.size(), written, 30000);
        for (;;) {
            char header[8];
            connection->read(header, 8, 30000);
            const int length = (static_cast<unsigned char>(header[4]) << 8) | static_cast<unsigned char>(header[5]);
            QByteArray content(length + static_cast<unsigned char>(header[6]), '\0');
            if (!content.isEmpty())
                connection->read(content.data(), content.size(), 30000);
            if (header[1] == 6)
                output += content.left(length);
            if (header[1] == 3)
                break;
        }
    } catch (veException* e) {
        delete e;
        output.clear();
    }
    connection->disconnect();
    return output;
}

class vePHPProcessPoolsMaintainerPhpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_script = QFile::encodeName(m_dir.filePath("pid.php"));
        QFile script(QFile::decodeName(m_script));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("<?php echo 'pid=', getmypid(), \"\\n\";");
    }

    void addPool(const char* type, const char* command, int start, int extra, int maxRequests = 0)
    {
        auto* descriptor = new veProcessPoolDescriptorImpl();
        descriptor->setMimeType(type);
        descriptor->setCommandLine(command);
        descriptor->setIpcDir(QFile::encodeName(m_dir.path()));
        descriptor->setStartCount(start);
        descriptor->setExtraCount(extra);
        if (maxRequests)
            descriptor->addEnvironmentVariable("PHP_FCGI_MAX_REQUESTS", QByteArray::number(maxRequests));
        m_config.addPoolDescriptor(descriptor);
    }

    vePHPProcessPoolImpl* pool(const char* type) { return static_cast<vePHPProcessPoolImpl*>(m_maintainer.findPool(type)); }

    void waitForProcesses(const char* type, int count)
    {
        vePHPProcessPoolImpl* waited = pool(type);
        waited->awaitProcesses([&] { return waited->processCount() == count; }, 60000);
        ASSERT_EQ(waited->processCount(), count) << type;
    }

    // The pid of the process that served one request; retries when the
    // balancer hands out the connection of a process that just ended.
    int request(const char* type)
    {
        for (int attempt = 0; attempt < 10; ++attempt) {
            veConnectionRef connection = m_maintainer.getFreeConnection(type, 30000);
            if (!connection)
                return -1;
            const QByteArray output = runScript(connection, m_script);
            if (output.isEmpty()) {
                ++m_failedAttempts;
                connection->markBad();
            }
            m_maintainer.returnConnection(type, connection);
            const qsizetype body = output.indexOf("\r\n\r\npid=");
            if (body >= 0)
                return output.mid(body + 8).trimmed().toInt();
        }
        return -1;
    }

    QTemporaryDir m_dir;
    QByteArray m_script;
    int m_failedAttempts = 0;
    veConfig m_config;
    veProcessPoolCreatorImpl m_pools;
    vePlatformToolkit m_platform{QByteArray()};
    vePHPProcessPoolsMaintainerImpl m_maintainer{m_pools, veProcessCreator::instance(), m_platform.connectionFactory(),
                                                 m_platform.monitorFactory(), m_platform.clock()};
};

TEST_F(vePHPProcessPoolsMaintainerPhpTest, PoolsServeRetireAndStop)
{
    VEXO_REQUIRE_PROGRAM(PhpCgi);
    veTestLog log;
    addPool(PoolA, PhpCgi, 2, 1, 3);
    addPool(PoolB, PhpCgi, 2, 0);
    ASSERT_TRUE(m_maintainer.start(m_config));
    waitForProcesses(PoolA, 2);
    waitForProcesses(PoolB, 2);
    const QList<int> startedA = pool(PoolA)->pids();

    // Two processes, three requests each: then both retire.
    QList<int> served;
    for (int i = 0; i < 6; ++i)
        served.append(request(PoolA));
    for (int pid : startedA)
        EXPECT_EQ(served.count(pid), 3) << "pid " << pid;
    // Both end; the pool, below its start count, gets successors at once.
    auto exitLine = [](int pid, const char* pool, const char* end) {
        return QByteArray(": PHP process ") + QByteArray::number(pid) + " from the \"" + pool + "\" pool " + end;
    };
    // Waits until the pool has forgotten the process; its exit is logged
    // before that.
    auto waitUntilForgotten = [&](int pid) {
        for (vePHPProcessPoolImpl* kept : {pool(PoolA), pool(PoolB)})
            kept->awaitProcesses([&] { return !kept->pids().contains(pid); }, 60000);
    };
    for (int pid : startedA)
        waitUntilForgotten(pid);
    waitForProcesses(PoolA, 2);
    for (int pid : pool(PoolA)->pids())
        EXPECT_FALSE(startedA.contains(pid));

    // The next request gets a new process. No request was ever handed the
    // connection of a process that had served its last one.
    const int fresh = request(PoolA);
    EXPECT_GT(fresh, 0);
    EXPECT_FALSE(startedA.contains(fresh));
    EXPECT_EQ(m_failedAttempts, 0);

    // A process killed from outside is noticed, forgotten and replaced.
    const QList<int> startedB = pool(PoolB)->pids();
    ASSERT_EQ(startedB.size(), 2);
    ::kill(startedB[0], SIGKILL);
    waitUntilForgotten(startedB[0]);
    EXPECT_EQ(request(PoolB), startedB[1]);
    waitForProcesses(PoolB, 2);
    EXPECT_FALSE(pool(PoolB)->pids().contains(startedB[0]));

    // Stop asks every remaining process to end; php-cgi ends cleanly. A
    // process that ends while the monitors still run is collected and
    // logged by them, the others are left for the server to collect.
    const QByteArray logged = log.text();
    for (int pid : startedA)
        EXPECT_TRUE(logged.contains("Info" + exitLine(pid, PoolA, "has exited with status 0")))
            << "pid " << pid;
    EXPECT_TRUE(logged.contains("Error" + exitLine(startedB[0], PoolB, "was killed by SIGKILL.\n")));
    QList<int> remaining = pool(PoolA)->pids() + pool(PoolB)->pids();
    ASSERT_EQ(remaining.size(), 4);
    m_maintainer.stop();
    for (int pid : remaining) {
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid)
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "pid " << pid << " status " << status;
        else
            EXPECT_TRUE(log.text().contains("Process Monitor has detected an exit of process " + QByteArray::number(pid) +
                                            " with the status 0.\n"))
                << "pid " << pid;
    }
}

TEST_F(vePHPProcessPoolsMaintainerPhpTest, ProgramThatEndsAtOnceLeaksNothing)
{
    VEXO_REQUIRE_PROGRAM(PhpCli);
    addPool(PoolA, PhpCli, 0, 2);
    ASSERT_TRUE(m_maintainer.start(m_config));
    const int fdsBefore = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(m_maintainer.getFreeConnection(PoolA, 1500), nullptr);
    m_maintainer.stop();
    const int fdsAfter = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size();
    EXPECT_LE(fdsAfter, fdsBefore);
    const QByteArray socketDir = QFile::encodeName(m_dir.path()) + '/' + QByteArray::number(getpid());
    EXPECT_TRUE(!QDir(QFile::decodeName(socketDir)).exists() ||
                QDir(QFile::decodeName(socketDir)).entryList(QDir::NoDotAndDotDot | QDir::System).isEmpty());
}

} // namespace
