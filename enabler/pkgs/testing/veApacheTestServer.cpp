/*
 * Runs a private Apache on a loopback port for tests and talks to it with a small HTTP client. A
 * test adds site files and settings, then calls stage(), which picks the port and has a script
 * build the server directory, then start(), which returns once the port accepts connections, then
 * sends requests. stop() ends the server and fails when a child ended badly or a PHP process lives
 * on; the destructor kills whatever is left. PHP processes are found through /proc by name and
 * working directory, or through the server's status page. The bodies of answers are collected
 * under a lock for later searches.
 */
#include "veApacheTestServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program; Environment copies the inherited
// settings from it.
extern char** environ;

namespace {

constexpr const char* Apache = "/usr/sbin/apache2";
constexpr int StageTimeoutMs = 120000;
constexpr int CheckTimeoutMs = 60000;
constexpr int StartTimeoutMs = 60000;
// Apache gives its children several seconds to end after SIGTERM before it
// kills them; this leaves room for that.
constexpr int StopTimeoutMs = 30000;
// PHP processes may end a little after Apache itself, so stop() keeps looking for them this long
// before it reports them.
constexpr int PhpExitTimeoutMs = 15000;

// The monotonic clock is not moved when the system time is set, so deadlines built on it keep
// their length. 12 s and 345678901 ns give 12345.
long long nowMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A file that is missing or cannot be opened reads as empty. Callers that poll a log or look at
// /proc rely on this: a log not yet created has no matches, and a process that has gone has no
// text.
QByteArray readFile(const QByteArray& path)
{
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QByteArray& path, const QByteArray& text)
{
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// The child starts with no blocked signals and default dispositions, so
// that Apache and the PHP processes under it see SIGTERM and SIGPIPE.
struct SpawnAttributes
{
    SpawnAttributes()
    {
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD})
            sigaddset(&defaults, s);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // The mask and the set of default signals take effect only with these flags; without them
        // posix_spawn ignores both and the child inherits the test's signal setup.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    posix_spawnattr_t attributes;
};

// The test's environment with `settings` added or replaced.
struct Environment
{
    explicit Environment(const QMap<QByteArray, QByteArray>& settings)
    {
        // Inherited entries whose name is in `settings` are left out, so that no name appears
        // twice: for "VEXO_SITE=/a" the part before the equals sign is compared.
        for (char** e = environ; *e; ++e) {
            const QByteArray entry(*e);
            if (!settings.contains(entry.left(entry.indexOf('='))))
                entries.push_back(entry);
        }
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            entries.push_back(it.key() + '=' + it.value());
        // The pointers lead into `entries`, so this object has to live until posix_spawn has
        // returned. The null pointer added last marks the end of the list.
        for (QByteArray& entry : entries)
            pointers.push_back(entry.data());
        pointers.push_back(nullptr);
    }
    std::vector<QByteArray> entries;
    std::vector<char*> pointers;
};

struct Arguments
{
    explicit Arguments(const QList<QByteArray>& list) : words(list)
    {
        // data() on a non-const array detaches it from the caller's copy, so the writable pointers
        // lead to bytes that this object owns. As with Environment, it must outlive the spawn
        // call.
        for (QByteArray& word : words)
            pointers.push_back(word.data());
        pointers.push_back(nullptr);
    }
    QList<QByteArray> words;
    std::vector<char*> pointers;
};

// Runs a program to its end with standard output and error captured; kills
// it when it is not done within timeoutMs. Returns its wait status, or -1
// when it could not be run or was killed.
int runProgram(const QList<QByteArray>& argv, const QMap<QByteArray, QByteArray>& settings, QByteArray& output,
               int timeoutMs)
{
    output.clear();
    int fds[2];
    // Both ends close themselves when a program is executed. The child keeps just the copies made
    // as descriptors 1 and 2, since dup2 does not carry the flag over.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, fds[1], 1);
    posix_spawn_file_actions_adddup2(&files, fds[1], 2);
    SpawnAttributes attributes;
    Environment environment(settings);
    Arguments arguments(argv);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, arguments.pointers[0], &files, &attributes.attributes,
                                      arguments.pointers.data(), environment.pointers.data());
    // The parent's write end is closed right after this. While it stayed open, the pipe would
    // still have a writer and the loop below would not see the end of the output.
    posix_spawn_file_actions_destroy(&files);
    ::close(fds[1]);
    // posix_spawn returns the error number directly and does not report through errno. No child
    // exists in this case, so there is nothing to wait for.
    if (spawned != 0) {
        ::close(fds[0]);
        output = "cannot run " + argv.first() + ": " + std::strerror(spawned);
        return -1;
    }
    const long long deadline = nowMs() + timeoutMs;
    bool killed = false;
    for (;;) {
        // The remaining time is worked out anew in each round, so a program that keeps printing
        // cannot extend its limit.
        const long long left = deadline - nowMs();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        char buffer[4096];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        // End of file comes when the last holder of the write end has closed it, which includes
        // processes the program started with the same output.
        if (got == 0)
            break;
        if (got > 0)
            output.append(buffer, static_cast<int>(got));
    }
    ::close(fds[0]);
    int status = 0;
    // The child is reaped after a kill as well, or it would remain as a zombie. The call is
    // repeated when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) {
        output += "\n(killed after " + QByteArray::number(timeoutMs) + " ms)";
        return -1;
    }
    // This is the raw wait status and not the exit code, so callers take it apart with WIFEXITED
    // and WEXITSTATUS after ruling out a negative value.
    return status;
}

// Undoes HTTP's chunked encoding. `ok` turns true only at the chunk of size zero; on malformed or
// cut input the chunks read so far are returned with `ok` false. For "5;x=1\r\nhello\r\n0\r\n\r\n"
// the size line ends at 5, the data starts at 7, and the next size line is at 7 + 5 + 2 = 14.
QByteArray dechunk(const QByteArray& chunked, bool& ok)
{
    QByteArray body;
    int at = 0;
    ok = false;
    for (;;) {
        const int lineEnd = chunked.indexOf("\r\n", at);
        if (lineEnd < 0)
            return body;
        QByteArray sizeText = chunked.mid(at, lineEnd - at);
        // A size may be followed by extensions after a semicolon, which are dropped before the
        // hexadecimal number is read.
        if (const int semicolon = sizeText.indexOf(';'); semicolon >= 0)
            sizeText.truncate(semicolon);
        bool number = false;
        const int size = sizeText.trimmed().toInt(&number, 16);
        if (!number || size < 0)
            return body;
        at = lineEnd + 2;
        if (size == 0) {
            ok = true;
            return body;
        }
        // The 2 is for the line end that follows a chunk's data; a chunk that has not arrived
        // together with it counts as cut off.
        if (chunked.size() < at + size + 2)
            return body;
        body += chunked.mid(at, size);
        at += size + 2;
    }
}

} // namespace

// Header names match without regard to case. Repeated headers give several values in the order
// received, an absent one an empty list.
QList<QByteArray> veHttpResponse::headerValues(const QByteArray& name) const
{
    QList<QByteArray> values;
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            values.push_back(v);
    return values;
}

veApacheTestServer::veApacheTestServer()
{
    // The children run as www-data when the test runs as root; the staging
    // script opens the way to the run directory, the scratch directory is
    // opened here.
    const QByteArray base = QFile::encodeName(QFileInfo(m_dir.path()).canonicalFilePath());
    // For a look at the logs after a run.
    if (qgetenv("VEXO_KEEP_TEST_SERVER") == "1") {
        m_dir.setAutoRemove(false);
        std::fprintf(stderr, "server directory kept: %s\n", base.constData());
    }
    // These paths build on the canonical form of the directory. processesNamed compares them with
    // the working directories /proc reports, which have symbolic links resolved, so a path through
    // a link would match no process.
    m_runDir = base + "/server";
    m_siteDir = base + "/site";
    m_scratchDir = base + "/scratch";
    QDir().mkpath(QFile::decodeName(m_siteDir));
    // The mode is set with chmod after this because the mode given at creation is cut by the
    // umask. 01777 lets children under another user create files here, while the sticky bit keeps
    // users from removing each other's.
    QDir().mkpath(QFile::decodeName(m_scratchDir));
    ::chmod(m_scratchDir.constData(), 01777);
    // The settings go into the environment of the staging script alone; start() passes none of
    // them to Apache. A value set after stage() therefore has no effect until the server is staged
    // again.
    m_settings.insert("VEXO_BUILD_DIR", VEXO_TEST_BUILD_DIR);
    m_settings.insert("VEXO_SITE", m_siteDir);
}

veApacheTestServer::~veApacheTestServer()
{
    // After a completed stop() the pid is -1 and this part is skipped. Otherwise the server gets
    // the chance to end by itself before it is killed, and is reaped either way.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        if (!reapApache(StopTimeoutMs)) {
            ::kill(m_pid, SIGKILL);
            reapApache(StopTimeoutMs);
        }
    }
    // Whatever PHP process outlived its server is not left to run on.
    for (pid_t pid : phpProcesses() + templateProcesses())
        ::kill(pid, SIGKILL);
}

void veApacheTestServer::addSiteFile(const QByteArray& name, const QByteArray& text)
{
    const QByteArray path = m_siteDir + '/' + name;
    // A name may contain directories, which are created first, as opening a file for writing does
    // not create them.
    QDir().mkpath(QFileInfo(QFile::decodeName(path)).path());
    QByteArray filled = text;
    // Site files can name the scratch directory by this placeholder, as its real path differs from
    // run to run.
    filled.replace("@SCRATCH@", m_scratchDir);
    EXPECT_TRUE(writeFile(path, filled)) << path.constData();
}

void veApacheTestServer::setSetting(const QByteArray& name, const QByteArray& value)
{
    m_settings.insert(name, value);
}

::testing::AssertionResult veApacheTestServer::stage()
{
    if (!m_dir.isValid())
        return ::testing::AssertionFailure() << "no temporary directory";
    // The port is chosen at each staging and kept, because the script writes it into the
    // configuration and start() and request() connect to it.
    m_port = freeLoopbackPort();
    if (m_port <= 0)
        return ::testing::AssertionFailure() << "no free loopback port";
    QByteArray output;
    const int status =
        runProgram({"/bin/bash", VEXO_TEST_STAGE_SCRIPT, m_runDir, QByteArray::number(m_port)}, m_settings, output,
                   StageTimeoutMs);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return ::testing::AssertionFailure() << "staging the server failed:\n" << output.constData();
    // The script must end its output with the path of the configuration that start() will use.
    // Standard output and error arrive merged, so a message printed after the path fails the check
    // as well.
    if (!output.trimmed().endsWith(confPath()))
        return ::testing::AssertionFailure() << "the staging script named no configuration:\n" << output.constData();
    return ::testing::AssertionSuccess();
}

bool veApacheTestServer::checkConfiguration(QByteArray& output) const
{
    // Apache's -t only checks the configuration and ends, so no server needs to run, but stage()
    // must have written the file. `output` is replaced by what Apache printed.
    const int status = runProgram({Apache, "-t", "-f", confPath()}, {}, output, CheckTimeoutMs);
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

::testing::AssertionResult veApacheTestServer::start()
{
    const QByteArray outputPath = m_runDir + "/logs/apache.out";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    // Opened for appending, so a second start adds to the earlier output. Standard error is made a
    // copy of the same descriptor, which keeps both streams in one file in the order written.
    posix_spawn_file_actions_addopen(&files, 1, outputPath.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    SpawnAttributes attributes;
    Environment environment({});
    // FOREGROUND keeps Apache from detaching itself, so m_pid is the server's parent process and
    // the signals and waits of stop() reach it.
    Arguments arguments({Apache, "-f", confPath(), "-DFOREGROUND"});
    const int spawned = ::posix_spawn(&m_pid, Apache, &files, &attributes.attributes, arguments.pointers.data(),
                                      environment.pointers.data());
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        // Leaves no pid behind that stop() or the destructor might signal.
        m_pid = -1;
        return ::testing::AssertionFailure() << "cannot run " << Apache << ": " << std::strerror(spawned);
    }

    const long long deadline = nowMs() + StartTimeoutMs;
    for (;;) {
        int status = 0;
        // Without this check a server that gives up, for instance over its configuration, would be
        // noticed only when the whole start time had passed. A pid that was reaped here is
        // forgotten at once, as the system may give it to another process.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return ::testing::AssertionFailure() << "Apache ended at start:\n"
                                                 << readFile(outputPath).constData() << errorLog().constData();
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A connection that is accepted shows that the port is open. The probe is closed without
        // sending a request.
        const bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (listening)
            return ::testing::AssertionSuccess();
        // On this path the process still runs and m_pid stays set, so that stop() or the
        // destructor can end it.
        if (nowMs() >= deadline)
            return ::testing::AssertionFailure() << "Apache did not listen on port " << m_port << " within "
                                                 << StartTimeoutMs << " ms:\n"
                                                 << errorLog().constData();
        sleepMs(50);
    }
}

// Polls without blocking until Apache has ended or the time is up. On success m_pid becomes -1, so
// callers must not signal it afterwards; on false it still names the running server and can be
// killed.
bool veApacheTestServer::reapApache(int timeoutMs)
{
    return waitFor(
        [this] {
            int status = 0;
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            // ECHILD means that there is no such child to wait for any more, which counts as ended
            // and keeps the poll from running to its limit.
            if (done == m_pid || (done < 0 && errno == ECHILD)) {
                m_pid = -1;
                return true;
            }
            return false;
        },
        timeoutMs);
}

::testing::AssertionResult veApacheTestServer::stop()
{
    // With no server running, a stop succeeds at once, so calling it twice does no harm.
    if (m_pid <= 0)
        return ::testing::AssertionSuccess();
    ::kill(m_pid, SIGTERM);
    if (!reapApache(StopTimeoutMs)) {
        ::kill(m_pid, SIGKILL);
        // The killed server is still reaped, but the result remains a failure: a server that
        // ignores SIGTERM is what the test should learn of.
        reapApache(StopTimeoutMs);
        return ::testing::AssertionFailure() << "Apache did not end within " << StopTimeoutMs << " ms of SIGTERM";
    }
    if (!waitFor([this] { return phpProcesses().isEmpty() && templateProcesses().isEmpty(); }, PhpExitTimeoutMs)) {
        QByteArray pids;
        for (pid_t pid : phpProcesses() + templateProcesses())
            pids += ' ' + QByteArray::number(pid);
        return ::testing::AssertionFailure() << "PHP processes outlived the server:" << pids.constData();
    }
    // The parent reports in the error log a child that crashed, for
    // instance while taking the enabler down, and one that it had to kill
    // because it did not end in time.
    const QByteArray log = errorLog();
    if (log.contains("exit signal") || log.contains("still did not exit"))
        return ::testing::AssertionFailure() << "an Apache child did not end cleanly:\n" << log.constData();
    return ::testing::AssertionSuccess();
}

veHttpResponse veApacheTestServer::request(const veHttpRequest& request, int timeoutMs)
{
    veHttpResponse response;
    // One deadline covers the whole exchange, so an answer that trickles in does not get more time
    // with each piece.
    const long long deadline = nowMs() + timeoutMs;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        response.error = "socket: " + QByteArray(std::strerror(errno));
        return response;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        response.error = "connect: " + QByteArray(std::strerror(errno));
        ::close(fd);
        return response;
    }

    // "Connection: close" makes the server close the connection after its answer, and that close
    // is what ends the receive loop. On a connection kept open the loop would run to the deadline.
    QByteArray message = request.method + ' ' + request.target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                         QByteArray::number(m_port) + "\r\nConnection: close\r\n";
    // A POST announces its length even when the body is empty, so that the server sees a body of 0
    // bytes.
    if (!request.body.isEmpty() || request.method == "POST")
        message += "Content-Type: application/octet-stream\r\nContent-Length: " +
                   QByteArray::number(request.body.size()) + "\r\n";
    message += "\r\n" + request.body;

    // Sending and receiving interleave through poll, so that a server that
    // answers before it read the whole body cannot block the client.
    qsizetype sent = 0;
    QByteArray received;
    bool closed = false;
    while (!closed) {
        const long long left = deadline - nowMs();
        if (left <= 0) {
            response.error = "no complete answer within " + QByteArray::number(timeoutMs) + " ms";
            break;
        }
        // Writability is asked for only while something is left to send. An idle socket is
        // writable nearly all the time, and poll would otherwise return at once in every round.
        pollfd p{fd, static_cast<short>(POLLIN | (sent < message.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0) {
            if (errno == EINTR)
                continue;
            response.error = "poll: " + QByteArray(std::strerror(errno));
            break;
        }
        if ((p.revents & POLLOUT) && sent < message.size()) {
            // The flags keep a closed connection from raising SIGPIPE in the test program and keep
            // a full send buffer from blocking the receiving side of the loop.
            const ssize_t n = ::send(fd, message.constData() + sent, static_cast<size_t>(message.size() - sent),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                sent = message.size(); // the server stopped reading; its answer may still come
        }
        // Hang-up and error also lead to recv, which first delivers the bytes still buffered and
        // then reports the end. A reset is treated like a close, and the checks below decide
        // whether the answer was complete.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[16384];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                received.append(buffer, static_cast<int>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                closed = true;
        }
    }
    ::close(fd);

    const int headerEnd = received.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        // An earlier error such as the time-out is the cause and is kept. The same rule holds for
        // the body checks below, so `error` names the first problem while the parsed part of the
        // answer is still filled in.
        if (response.error.isEmpty())
            response.error = "no header block in the answer: " + received.left(200);
        return response;
    }
    // Splitting at the line feed leaves a carriage return on the lines, which the trimming
    // removes.
    QList<QByteArray> lines = received.left(headerEnd).split('\n');
    response.statusLine = lines.takeFirst().trimmed();
    const QList<QByteArray> words = response.statusLine.split(' ');
    // In "HTTP/1.1 200 OK" the second word gives 200; a status line without a number there gives
    // 0.
    response.status = words.size() >= 2 ? words[1].toInt() : 0;
    for (const QByteArray& line : lines) {
        const int colon = line.indexOf(':');
        if (colon > 0)
            response.headers.push_back({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    const QByteArray raw = received.mid(headerEnd + 4);
    const QList<QByteArray> encoding = response.headerValues("Transfer-Encoding");
    if (!encoding.isEmpty() && encoding.first().compare("chunked", Qt::CaseInsensitive) == 0) {
        bool ok = false;
        response.body = dechunk(raw, ok);
        if (!ok && response.error.isEmpty())
            response.error = "truncated chunked body";
    } else {
        response.body = raw;
        // The connection's close ends the body, so a body cut short shows only by comparing its
        // size with the announced length.
        const QList<QByteArray> length = response.headerValues("Content-Length");
        if (!length.isEmpty() && length.first().toLongLong() != raw.size() && response.error.isEmpty())
            response.error = "body of " + QByteArray::number(raw.size()) + " bytes, announced " + length.first();
    }
    {
        // Tests may send requests from several threads, and this list is the state they share. The
        // body is stored even when an error was noted; answers without a header block returned
        // earlier and are not in it.
        std::lock_guard<std::mutex> guard(m_responsesLock);
        m_bodies.push_back(response.body);
    }
    return response;
}

QList<QByteArray> veApacheTestServer::responsesContaining(const QByteArray& text) const
{
    std::lock_guard<std::mutex> guard(m_responsesLock);
    QList<QByteArray> found;
    for (const QByteArray& body : m_bodies)
        if (body.contains(text))
            found.push_back(body);
    return found;
}

QByteArray veApacheTestServer::accessLog() const
{
    return readFile(m_runDir + "/logs/access.log");
}

QByteArray veApacheTestServer::errorLog() const
{
    return readFile(m_runDir + "/logs/error.log");
}

QByteArray veApacheTestServer::enablerLog() const
{
    return readFile(m_runDir + "/logs/enabler.log");
}

namespace {
// Polls, because the server may write a log line after the client already has its answer. The file
// is read whole in each round, and `count` is the least number of matches, not the exact one.
bool logHas(const QByteArray& path, const QByteArray& text, qsizetype count, int timeoutMs)
{
    return veApacheTestServer::waitFor([&] { return readFile(path).count(text) >= count; }, timeoutMs);
}
} // namespace

bool veApacheTestServer::enablerLogHas(const QByteArray& text, qsizetype count, int timeoutMs) const
{
    return logHas(m_runDir + "/logs/enabler.log", text, count, timeoutMs);
}

bool veApacheTestServer::accessLogHas(const QByteArray& text, qsizetype count, int timeoutMs) const
{
    return logHas(m_runDir + "/logs/access.log", text, count, timeoutMs);
}

QList<pid_t> veApacheTestServer::phpProcesses() const
{
    return processesNamed("php-cgi");
}

QList<pid_t> veApacheTestServer::templateProcesses() const
{
    return processesNamed("php-template");
}

QList<pid_t> veApacheTestServer::processesNamed(const QByteArray& name) const
{
    QList<pid_t> found;
    // The working directory tells this server's PHP processes from those of other servers on the
    // machine. That matters since the destructor kills whatever is found here.
    const QByteArray site = m_runDir + "/site";
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (dirent* entry = ::readdir(proc)) {
        bool number = false;
        const pid_t pid = QByteArray(entry->d_name).toInt(&number);
        if (!number)
            continue;
        char cwd[4096];
        const QByteArray cwdLink = "/proc/" + QByteArray::number(pid) + "/cwd";
        // readlink adds no terminating zero, so the length it returns is used. It fails for a
        // process that has gone or may not be inspected, and such an entry is skipped.
        const ssize_t length = ::readlink(cwdLink.constData(), cwd, sizeof cwd);
        if (length <= 0 || QByteArray(cwd, static_cast<int>(length)) != site)
            continue;
        // The comm file ends with a line feed, so the name is compared as a prefix. Zombies keep
        // their name and are sorted out by isAlive.
        if (readFile("/proc/" + QByteArray::number(pid) + "/comm").startsWith(name) && isAlive(pid))
            found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

QList<veStatusProcess> veApacheTestServer::statusProcesses()
{
    QList<veStatusProcess> found;
    const veHttpResponse response = get("/vexo-status?json");
    // An empty list can thus also mean that the status page did not answer; callers that poll
    // simply try again.
    if (response.status != 200)
        return found;
    const QJsonArray processes = QJsonDocument::fromJson(response.body).object().value("processes").toArray();
    for (const QJsonValue& value : processes) {
        const QJsonObject process = value.toObject();
        found.push_back({static_cast<pid_t>(process.value("pid").toInt()), process.value("state").toString().toUtf8(),
                         static_cast<qint64>(process.value("requests").toDouble())});
    }
    return found;
}

QList<pid_t> veApacheTestServer::waitForIdlePhpProcesses(int count, int timeoutMs)
{
    QList<pid_t> idle;
    const bool ready = waitFor(
        [&] {
            // The condition runs many times, and each round must start from an empty list or the
            // same pids would pile up.
            idle.clear();
            bool starting = false;
            for (const veStatusProcess& process : statusProcesses()) {
                if (process.state == "idle")
                    idle.push_back(process.pid);
                starting = starting || process.state == "starting";
            }
            // Ready means enough idle processes and none still starting: with count 2, two idle
            // and one starting keeps waiting, as the third would join them a moment later. On a
            // time-out the result is empty, even if some were idle.
            return !starting && idle.size() >= count;
        },
        timeoutMs);
    return ready ? idle : QList<pid_t>();
}

QList<pid_t> veApacheTestServer::servingPhpProcesses()
{
    QList<pid_t> serving;
    for (const veStatusProcess& process : statusProcesses()) {
        // Processes that were started in advance but report no request yet are left out.
        if (process.requests > 0)
            serving.push_back(process.pid);
    }
    return serving;
}

void veApacheTestServer::sleepMs(int ms)
{
    // 1500 ms become 1 s and 500000000 ns. An interrupted nanosleep stores the time left in the
    // same variable, so the loop sleeps the rest and does not start over.
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool veApacheTestServer::isAlive(pid_t pid)
{
    const QByteArray stat = readFile("/proc/" + QByteArray::number(pid) + "/stat");
    // The program name stands in parentheses and may itself contain blanks and parentheses, so the
    // state letter is looked for after the last one: in "12 (a) b) S 1" it is the S. A process
    // that has gone gives an empty text and counts as not alive.
    const int close = stat.lastIndexOf(')');
    if (close <= 0 || stat.size() <= close + 2)
        return false;
    if (stat[close + 2] != 'Z' && stat[close + 2] != 'X')
        return true;
    // The first thread of a process is a zombie as soon as it has ended;
    // the process's descriptors stay open until its other threads have
    // ended too.
    return QDir(QString::fromLatin1("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() > 1;
}

int veApacheTestServer::freeLoopbackPort()
{
    // The port in the address stays 0, which asks the kernel for a free one, and getsockname then
    // tells which it chose. The socket never listened or connected, so closing it frees the port
    // for Apache at once. The result is -1 when a step fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}
