#include "FastCgiTestProcess.h"

#include "VexoTestSupport.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

enum : unsigned char { BeginRequest = 1, EndRequest = 3, ParamsRecord = 4, StdinRecord = 5, StdoutRecord = 6,
                       StderrRecord = 7 };

QByteArray record(unsigned char type, const QByteArray& content)
{
    QByteArray bytes;
    bytes += char(1);
    bytes += char(type);
    bytes += char(0);
    bytes += char(1); // request id 1
    bytes += char((content.size() >> 8) & 0xFF);
    bytes += char(content.size() & 0xFF);
    bytes += char(0);
    bytes += char(0);
    return bytes + content;
}

QByteArray length(qsizetype n)
{
    if (n < 128)
        return QByteArray(1, char(n));
    QByteArray bytes;
    bytes += char(((n >> 24) & 0x7F) | 0x80);
    bytes += char((n >> 16) & 0xFF);
    bytes += char((n >> 8) & 0xFF);
    bytes += char(n & 0xFF);
    return bytes;
}

bool sendAll(int fd, const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

} // namespace

FastCgiTestProcess::FastCgiTestProcess(const QString& program, const QString& ini, const QString& directory,
                                       const QList<QByteArray>& environment)
    : FastCgiTestProcess(program, ini, directory, Options{environment})
{
}

FastCgiTestProcess::FastCgiTestProcess(const QString& program, const QString& ini, const QString& directory,
                                       const Options& options)
{
    const QList<QByteArray>& environment = options.environment;
    m_socketPath = QFile::encodeName(directory + QLatin1Char('/') + options.name) + ".sock";
    m_errorPath = directory + QLatin1Char('/') + options.name + QStringLiteral("-cgi.err");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener < 0 || size_t(m_socketPath.size()) >= sizeof address.sun_path)
        return;
    ::unlink(m_socketPath.constData());
    memcpy(address.sun_path, m_socketPath.constData(), size_t(m_socketPath.size()));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0) {
        ::close(listener);
        return;
    }

    QList<QByteArray> variables = {"PHP_INI_SCAN_DIR=", "TMPDIR=" + QFile::encodeName(directory),
                                   "PATH=/usr/bin:/bin"};
    variables += environment;
    int shutdownPipe[2] = {-1, -1};
    if (options.shutdownPipe) {
        if (::pipe2(shutdownPipe, O_CLOEXEC) != 0) {
            ::close(listener);
            return;
        }
        m_shutdownWriteEnd = shutdownPipe[1];
        variables.append("_FCGI_SHUTDOWN_EVENT_=3");
    }
    // Above any number the actions below give, so that no dup2 targets its
    // own source.
    const int channel = options.channel >= 0 ? ::fcntl(options.channel, F_DUPFD_CLOEXEC, 10) : -1;
    if (channel >= 0)
        variables.append("_FCGI_PROCESS_CHANNEL_=4");
    std::vector<char*> envp;
    for (QByteArray& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    QByteArray programBytes = QFile::encodeName(program);
    QByteArray iniBytes = QFile::encodeName(ini);
    QList<QByteArray> wrapper = options.wrapper;
    std::vector<char*> argv;
    for (QByteArray& word : wrapper)
        argv.push_back(word.data());
    for (char* word : {programBytes.data(), const_cast<char*>("-n"), const_cast<char*>("-c"), iniBytes.data()})
        argv.push_back(word);
    argv.push_back(nullptr);

    const QByteArray errorPath = QFile::encodeName(m_errorPath);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, listener, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, errorPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (shutdownPipe[0] >= 0)
        posix_spawn_file_actions_adddup2(&files, shutdownPipe[0], 3);
    if (channel >= 0)
        posix_spawn_file_actions_adddup2(&files, channel, 4);
    posix_spawn_file_actions_addchdir_np(&files, QFile::encodeName(directory).constData());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // A process group of its own, as the enabler gives its processes: a
    // php-cgi that forks serving children signals its whole group.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&m_pid, argv[0], &files, &attributes, argv.data(), envp.data()) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    ::close(listener);
    if (shutdownPipe[0] >= 0)
        ::close(shutdownPipe[0]);
    if (channel >= 0)
        ::close(channel);
}

FastCgiTestProcess::~FastCgiTestProcess()
{
    if (m_pid > 0 && m_status == -1) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &m_status, 0);
    }
    if (!m_socketPath.isEmpty())
        ::unlink(m_socketPath.constData());
    closeShutdownPipe();
}

bool FastCgiTestProcess::alive()
{
    if (m_pid <= 0 || m_status != -1)
        return false;
    siginfo_t info{};
    // Looks without reaping, so that wait() still gets the status.
    return ::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void FastCgiTestProcess::closeShutdownPipe()
{
    if (m_shutdownWriteEnd >= 0)
        ::close(m_shutdownWriteEnd);
    m_shutdownWriteEnd = -1;
}

void FastCgiTestProcess::kill(int signal)
{
    if (m_pid > 0 && m_status == -1)
        ::kill(m_pid, signal);
}

FastCgiTestProcess::Response FastCgiTestProcess::run(const QString& script, const Params& params, int timeoutMs)
{
    Response response;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, m_socketPath.constData(), size_t(m_socketPath.size()));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return response;
    }

    Params all = {{"SCRIPT_FILENAME", QFile::encodeName(script)},
                  {"SCRIPT_NAME", "/" + QFile::encodeName(script).split('/').last()},
                  {"REQUEST_METHOD", "GET"},
                  {"QUERY_STRING", ""},
                  {"GATEWAY_INTERFACE", "CGI/1.1"},
                  {"SERVER_PROTOCOL", "HTTP/1.1"}};
    all += params;
    QByteArray pairs;
    for (const auto& [name, value] : all)
        pairs += length(name.size()) + length(value.size()) + name + value;
    const QByteArray begin("\0\1\0\0\0\0\0\0", 8); // responder, no keep-alive
    const QByteArray request =
        record(BeginRequest, begin) + record(ParamsRecord, pairs) + record(ParamsRecord, {}) + record(StdinRecord, {});
    if (!sendAll(fd, request)) {
        ::close(fd);
        return response;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    QByteArray input;
    while (!response.ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
            break;
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        input.append(buffer, n);
        while (input.size() >= 8) {
            const auto* h = reinterpret_cast<const unsigned char*>(input.constData());
            const qsizetype contentLength = (h[4] << 8) | h[5];
            const qsizetype total = 8 + contentLength + h[6];
            if (input.size() < total)
                break;
            const QByteArray content = input.mid(8, contentLength);
            if (h[1] == StdoutRecord)
                response.out += content;
            else if (h[1] == StderrRecord)
                response.err += content;
            else if (h[1] == EndRequest)
                response.ended = true;
            input.remove(0, total);
        }
    }
    ::close(fd);
    return response;
}

int FastCgiTestProcess::wait(int timeoutMs)
{
    if (m_pid <= 0 || m_status != -1)
        return m_status;
    int status = 0;
    if (!vexotest::waitFor([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeoutMs))
        return -1;
    m_status = status;
    return status;
}

QByteArray FastCgiTestProcess::standardError() const
{
    QFile file(m_errorPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
