#pragma once

// A real Apache serving a small PHP site through the module, for end-to-end
// tests: the server directory is laid out by scripts/stage-server.sh in a
// temporary directory of the test's own, Apache runs in the foreground as a
// child of the test on a free loopback port, and is stopped by its pid.
// Not thread-safe, except `request`, which many threads may call at once.
// With VEXO_KEEP_TEST_SERVER=1 the directory is kept after the test.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QTemporaryDir>

#include <mutex>

#include <sys/types.h>

// One answer as the client saw it; status 0 when none arrived (then `error`
// says why).
struct veHttpResponse
{
    int status = 0;
    QByteArray statusLine;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray error;

    // Values of every header called `name`, ignoring case, in arrival order.
    QList<QByteArray> headerValues(const QByteArray& name) const;
};

// One PHP process as the enabler's status table shows it.
struct veStatusProcess
{
    pid_t pid = 0;
    QByteArray state; // starting, idle, busy or ending
    qint64 requests = 0; // requests it has begun
};

struct veHttpRequest
{
    QByteArray method = "GET";
    QByteArray target;
    QByteArray body;
};

class veApacheTestServer
{
public:
    veApacheTestServer();
    ~veApacheTestServer();

    veApacheTestServer(const veApacheTestServer&) = delete;
    veApacheTestServer& operator=(const veApacheTestServer&) = delete;

    // The site: `name` relative to the document root. "@SCRATCH@" in a
    // file's text becomes the path of a directory that PHP may write to.
    void addSiteFile(const QByteArray& name, const QByteArray& text);
    // A VEXO_* setting of scripts/stage-server.sh.
    void setSetting(const QByteArray& name, const QByteArray& value);

    // Lays out the server directory; the configuration may then be edited.
    ::testing::AssertionResult stage();
    // Runs Apache's configuration check; `output` gets what it printed.
    bool checkConfiguration(QByteArray& output) const;
    // Starts Apache and waits until its port answers.
    ::testing::AssertionResult start();
    // SIGTERM to Apache, then waits for it and for every PHP process it
    // started to end.
    ::testing::AssertionResult stop();

    veHttpResponse request(const veHttpRequest& request, int timeoutMs = 60000);
    veHttpResponse get(const QByteArray& target) { return request({"GET", target, {}}); }
    // Bodies of every answer so far that contain `text`.
    QList<QByteArray> responsesContaining(const QByteArray& text) const;

    pid_t pid() const { return m_pid; }
    int port() const { return m_port; }
    QByteArray accessLog() const;
    QByteArray runDirectory() const { return m_runDir; }
    QByteArray scratchDirectory() const { return m_scratchDir; }
    QByteArray confPath() const { return m_runDir + "/conf/httpd.conf"; }
    QByteArray errorLog() const;
    QByteArray enablerLog() const;
    // The enabler writes its log on a thread of its own, and Apache logs a
    // request once its answer has gone out: a line may land after the
    // client has the answer that caused it. These wait, at most
    // `timeoutMs`, until the log holds `text` at least `count` times, and
    // return whether it came to that.
    bool enablerLogHas(const QByteArray& text, qsizetype count = 1, int timeoutMs = 10000) const;
    bool accessLogHas(const QByteArray& text, qsizetype count = 1, int timeoutMs = 10000) const;
    // The PHP processes this server runs now, found by their working
    // directory (the staged site). A process the enabler has started is
    // here before the pool has taken it in; its pools' templates, which
    // serve nothing, are apart.
    QList<pid_t> phpProcesses() const;
    QList<pid_t> templateProcesses() const;
    // The PHP processes of every child as the status page (/vexo-status?json,
    // staged with VEXO_STATUS=1) shows them; nothing when it does not answer.
    QList<veStatusProcess> statusProcesses();
    // Waits until the pools have taken in at least `count` PHP processes:
    // that many idle and none starting. Returns the idle ones, or nothing
    // when that did not happen within `timeoutMs`.
    QList<pid_t> waitForIdlePhpProcesses(int count, int timeoutMs);
    // The status table's PHP processes that have begun a request.
    QList<pid_t> servingPhpProcesses();

    // Waits until `done` holds, checking every 50 ms, for at most
    // `timeoutMs`. Returns whether it held.
    template <typename Predicate> static bool waitFor(Predicate done, int timeoutMs)
    {
        for (int waited = 0;; waited += 50) {
            if (done())
                return true;
            if (waited >= timeoutMs)
                return false;
            sleepMs(50);
        }
    }
    static void sleepMs(int ms);
    // Whether `pid` is a process that has not ended: not a zombie, or one
    // whose first thread is a zombie while others still run.
    static bool isAlive(pid_t pid);

private:
    QList<pid_t> processesNamed(const QByteArray& name) const;
    static int freeLoopbackPort();
    bool reapApache(int timeoutMs);

    QTemporaryDir m_dir;
    QByteArray m_runDir;
    QByteArray m_siteDir;
    QByteArray m_scratchDir;
    QMap<QByteArray, QByteArray> m_settings;
    int m_port = 0;
    pid_t m_pid = -1;

    mutable std::mutex m_responsesLock;
    QList<QByteArray> m_bodies;
};
