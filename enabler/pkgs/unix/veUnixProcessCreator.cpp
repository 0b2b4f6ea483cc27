#include "veUnixProcessCreator.h"

#include "veLoggerService.h"
#include "veProcess.h"
#include "veProcessConnection.h"
#include "veProcessChannelProtocol.h"
#include "veProcessTemplate.h"
#include "veWarmStartProtocol.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

namespace {

// The process's shutdown pipe: the descriptor keeps the write end, the read
// end (pipe[0]) goes to the process as fd 3 and is closed here once it has.
bool createShutdownPipe(veProcessDescriptor* descriptor, int pipe[2])
{
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        VE_LOG(VE_LOG_ERROR, "Can not create termination event for binding");
        return false;
    }
    descriptor->setShutdownEvent(pipe[1]);
    return true;
}

// The process's channel: the connection keeps one end (non-blocking), the
// other is returned to go to the process as its fd 4; -1 when the pair
// cannot be made, and the process then starts without a channel.
int createProcessChannel(veProcessConnection* connection)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        VE_LOG(VE_LOG_WARNING, "Can not create the channel of a PHP process; it starts without one. Code %d.", errno);
        connection->channel().adopt(-1);
        return -1;
    }
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    connection->channel().adopt(pair[0]);
    return pair[1];
}

// A process that ended before it answered the readiness probe. One that
// ended with status 0 ended by itself on purpose (the utilities extension
// ends a PHP process that starts while every PHP process is being
// restarted): a warning, not an error.
void logEndRightAfterStart(int status)
{
    VE_LOG(status == 0 ? VE_LOG_WARNING : VE_LOG_ERROR,
           "Process terminated right after start. It exited with status %d.", status);
}

// Whether the process has ended within `waitMs`: its pidfd is readable.
bool endsWithin(const veProcess* process, int waitMs)
{
    pollfd wait{process->handle(), POLLIN, 0};
    return process->handle() >= 0 && ::poll(&wait, 1, waitMs) > 0;
}

// Everything the child needs, prepared before vfork: after it, the child
// may only make system calls, and must write no memory but its own stack.
struct SpawnPlan
{
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* workingDirectory; // null: stay where the server is
    int listenFd;
    int shutdownReadFd;
    int errorPipeFd;
    int channelFd; // the process's fd 4: a template's control channel or a PHP process's channel; -1 for none
    pid_t parentPid;
};

void reportAndExit(int errorPipeFd, int error)
{
    ssize_t ignored = ::write(errorPipeFd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

[[noreturn]] void runChild(const SpawnPlan& plan)
{
    struct sigaction defaults;
    std::memset(&defaults, 0, sizeof defaults);
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // A process group of its own keeps a terminal's Ctrl-C away; a session
    // of its own would also give each PHP process, under the kernel's
    // session autogroups, a scheduling share equal to all of Apache.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != plan.parentPid)
        _exit(0); // the creating thread is already gone

    // Lift every descriptor the child keeps above the target range first, so
    // the dup2 calls below cannot overwrite one another.
    const int listenFd = ::fcntl(plan.listenFd, F_DUPFD_CLOEXEC, 10);
    const int shutdownFd = ::fcntl(plan.shutdownReadFd, F_DUPFD_CLOEXEC, 10);
    int errorLogFd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
    const int errorPipeFd = ::fcntl(plan.errorPipeFd, F_DUPFD_CLOEXEC, 10);
    const int channelFd = plan.channelFd < 0 ? -1 : ::fcntl(plan.channelFd, F_DUPFD_CLOEXEC, 10);
    const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (listenFd < 0 || shutdownFd < 0 || errorPipeFd < 0 || nullFd < 0 || (plan.channelFd >= 0 && channelFd < 0))
        reportAndExit(errorPipeFd < 0 ? plan.errorPipeFd : errorPipeFd, errno);
    if (errorLogFd < 0)
        errorLogFd = nullFd;

    // A channel goes to fd 4; the error pipe comes after.
    const int errorTarget = channelFd < 0 ? 4 : 5;
    if (::dup2(listenFd, 0) < 0 || ::dup2(nullFd, 1) < 0 || ::dup2(errorLogFd, 2) < 0 ||
        ::dup2(shutdownFd, 3) < 0 || (channelFd >= 0 && ::dup2(channelFd, veWarmStart::ChannelFd) < 0) ||
        ::dup2(errorPipeFd, errorTarget) < 0)
        reportAndExit(errorPipeFd, errno);
    // The error pipe keeps close-on-exec: it reports a failed exec and
    // vanishes with a successful one.
    ::fcntl(errorTarget, F_SETFD, FD_CLOEXEC);
    ::close_range(static_cast<unsigned>(errorTarget) + 1, ~0U, 0);

    if (plan.workingDirectory && ::chdir(plan.workingDirectory) != 0)
        reportAndExit(errorTarget, errno);
    ::execve(plan.path, plan.argv, plan.envp);
    reportAndExit(errorTarget, errno);
    _exit(127);
}

// The readiness probe: an FCGI_GET_VALUES management record asking for the
// three standard values.
QByteArray probeRecord()
{
    QByteArray content;
    for (const char* name : {"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"}) {
        content += char(std::strlen(name));
        content += char(0);
        content += name;
    }
    QByteArray record;
    record += char(1);  // FastCGI version 1
    record += char(9);  // FCGI_GET_VALUES
    record += char(0);  // request id 0
    record += char(0);
    record += char((content.size() >> 8) & 0xFF);
    record += char(content.size() & 0xFF);
    record += char(0);  // no padding
    record += char(0);
    return record + content;
}

// Connects to the child's socket and sends the probe; -1 with errno set.
int sendProbe(const QByteArray& socketPath)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (static_cast<size_t>(socketPath.size()) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, socketPath.constData(), static_cast<size_t>(socketPath.size()));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const QByteArray record = probeRecord();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, record.constData(), static_cast<size_t>(record.size()), MSG_NOSIGNAL) != record.size()) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

static_assert(veWarmStart::ChannelFd == veProcessChannel::ChannelFd,
              "a template's control channel and a PHP process's channel take the same descriptor");

} // namespace

veUnixProcessCreator::veUnixProcessCreator() : m_environment(veChildEnvironment::snapshot()) {}

void veUnixProcessCreator::setReadinessLimits(int attempts, int sliceMs)
{
    m_readinessAttempts = attempts;
    m_readinessSliceMs = sliceMs;
}

bool veUnixProcessCreator::createProcess(vePHPProcess* process, veProcessConnection* connection,
                                         const std::function<bool()>& stopRequested)
{
    if (!beginProcess(process, connection))
        return false;
    for (;;) {
        if (stopRequested && stopRequested()) {
            abandonStart(process);
            return false;
        }
        const veStartState state = checkStart(process, connection, m_readinessSliceMs);
        if (state != veStartState::Waiting)
            return state == veStartState::Ready;
    }
}

std::chrono::steady_clock::duration veUnixProcessCreator::readinessLimit() const
{
    return std::chrono::milliseconds(static_cast<long long>(m_readinessAttempts) * m_readinessSliceMs);
}

bool veUnixProcessCreator::beginProcess(vePHPProcess* process, veProcessConnection* connection)
{
    const int channel = createProcessChannel(connection);
    const bool started = spawn(process, connection, channel, veProcessChannel::ChannelVariable);
    if (channel >= 0)
        ::close(channel);
    if (!started) {
        connection->channel().adopt(-1);
        return false;
    }
    std::lock_guard<std::mutex> guard(m_startsLock);
    m_starts[process] = Start{-1, std::chrono::steady_clock::now() + readinessLimit()};
    return true;
}

bool veUnixProcessCreator::beginTemplate(vePHPTemplate* tmpl)
{
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        VE_LOG(VE_LOG_ERROR, "Can not create the control channel of a template process. Code %d.", errno);
        return false;
    }
    tmpl->setChannel(channel[0]);
    const bool started = spawn(tmpl, tmpl->connection().get(), channel[1], veWarmStart::ChannelVariable);
    ::close(channel[1]);
    if (!started) {
        tmpl->setChannel(-1);
        return false;
    }
    tmpl->setDeadline(std::chrono::steady_clock::now() + readinessLimit());
    return true;
}

void veUnixProcessCreator::readTemplate(vePHPTemplate* tmpl)
{
    while (!tmpl->channelClosed() && tmpl->channel() >= 0) {
        veWarmStart::Message message{};
        const ssize_t got = ::recv(tmpl->channel(), &message, sizeof message, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0) {
            tmpl->setChannelClosed();
            return;
        }
        if (got != sizeof message || message.magic != veWarmStart::Magic)
            continue;
        if (message.type == static_cast<uint32_t>(veWarmStart::MessageType::Hello) && message.value == tmpl->pid())
            tmpl->setSaidHello();
        else if (message.type == static_cast<uint32_t>(veWarmStart::MessageType::Started))
            tmpl->storeAnswer(message.sequence, message.value);
    }
}

veTemplateState veUnixProcessCreator::pollTemplate(vePHPTemplate* tmpl)
{
    if (tmpl->handle() < 0)
        return veTemplateState::Ended;
    readTemplate(tmpl);
    if (tmpl->collectExitCode() != veProcess::StillActive)
        return veTemplateState::Ended;
    if (tmpl->channelClosed()) {
        killAndCollect(tmpl);
        return veTemplateState::Ended;
    }
    if (tmpl->saidHello()) {
        tmpl->setProbe(-1);
        return veTemplateState::Ready;
    }
    // A PHP without the template's half serves on its socket instead.
    if (tmpl->probe() < 0)
        tmpl->setProbe(sendProbe(tmpl->connection()->name()));
    if (tmpl->probe() >= 0) {
        char answer;
        const ssize_t got = ::recv(tmpl->probe(), &answer, sizeof answer, MSG_DONTWAIT);
        if (got > 0)
            return veTemplateState::NoManager;
        if (got == 0)
            tmpl->setProbe(-1); // closed unanswered: ask again
    }
    if (std::chrono::steady_clock::now() >= tmpl->deadline()) {
        VE_LOG(VE_LOG_WARNING, "Template process %d was not ready for orders within a reasonable time.", tmpl->pid());
        killAndCollect(tmpl);
        return veTemplateState::Ended;
    }
    return veTemplateState::Starting;
}

bool veUnixProcessCreator::orderProcess(vePHPTemplate* tmpl, vePHPProcess* process, veProcessConnection* connection)
{
    if (!tmpl->saidHello() || tmpl->channelClosed() || tmpl->channel() < 0)
        return false;
    veProcessDescriptor* descriptor = process->descriptor();
    int shutdownPipe[2];
    if (!createShutdownPipe(descriptor, shutdownPipe))
        return false;
    connection->setRequestLimit(veChildEnvironment::requestLimit(
        m_environment.build(descriptor->environment(), descriptor->impersonation(), static_cast<long>(::getpid()))));

    const int channel = createProcessChannel(connection);
    if (channel < 0) {
        ::close(shutdownPipe[0]);
        descriptor->setShutdownEvent(-1);
        return false; // started on its own, where the channel is tried again
    }

    const uint32_t sequence = tmpl->nextSequence();
    veWarmStart::OrderEnvelope order;
    order.message = veWarmStart::makeMessage(veWarmStart::MessageType::Order, sequence, 0);
    order.attach(connection->bindingHandle(), shutdownPipe[0], channel);
    ssize_t sent;
    do {
        sent = ::sendmsg(tmpl->channel(), &order.header, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    const int error = errno;
    ::close(shutdownPipe[0]);
    ::close(channel);
    if (sent != static_cast<ssize_t>(sizeof order.message)) {
        VE_LOG(VE_LOG_WARNING, "Could not give an order to template process %d. Code %d.", tmpl->pid(), error);
        descriptor->setShutdownEvent(-1);
        connection->channel().adopt(-1);
        return false;
    }
    std::lock_guard<std::mutex> guard(m_startsLock);
    Start start{-1, std::chrono::steady_clock::now() + readinessLimit()};
    start.from = tmpl;
    start.sequence = sequence;
    m_starts[process] = start;
    return true;
}

bool veUnixProcessCreator::adoptForked(vePHPProcess* process, int pid)
{
    process->setPid(pid);
    const int handle = ::pidfd_open(pid, 0);
    if (handle < 0) {
        VE_LOG(VE_LOG_ERROR, "Unable to watch PHP process %d started by the template. Code %d.", pid, errno);
        return false;
    }
    // Only a child of this process is watched: a pid that is not would
    // never be collected.
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(handle), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        VE_LOG(VE_LOG_ERROR, "Process %d named by the template is not a child of this server. Code %d.", pid, errno);
        ::close(handle);
        return false;
    }
    process->setHandle(handle);
    return true;
}

void veUnixProcessCreator::forgetTemplate(vePHPTemplate* tmpl)
{
    std::lock_guard<std::mutex> guard(m_startsLock);
    for (auto& entry : m_starts) {
        if (entry.second.from == tmpl) {
            entry.second.from = nullptr;
            entry.second.templateGone = true;
        }
    }
}

void veUnixProcessCreator::endTemplate(vePHPTemplate* tmpl)
{
    forgetTemplate(tmpl);
    // A template ends as soon as its channel or its shutdown pipe closes; a
    // PHP that never became one ends on SIGTERM.
    tmpl->setChannel(-1);
    tmpl->descriptor()->setShutdownEvent(-1);
    if (tmpl->handle() < 0)
        return;
    if (tmpl->collectExitCode() == veProcess::StillActive) {
        tmpl->sendSignal(SIGTERM);
        pollfd wait{tmpl->handle(), POLLIN, 0};
        ::poll(&wait, 1, TemplateEndWaitMs);
    }
    killAndCollect(tmpl);
}

veStartState veUnixProcessCreator::pollStart(vePHPProcess* process, veProcessConnection* connection)
{
    return checkStart(process, connection, 0);
}

veStartState veUnixProcessCreator::checkStart(vePHPProcess* process, veProcessConnection* connection, int waitMs)
{
    std::unique_lock<std::mutex> guard(m_startsLock);
    auto found = m_starts.find(process);
    if (found == m_starts.end())
        return process->wasReady() ? veStartState::Ready : veStartState::Failed;
    Start& start = found->second;
    auto finish = [&](veStartState state) {
        if (start.probe >= 0)
            ::close(start.probe);
        m_starts.erase(found);
        return state;
    };
    if (start.templateGone) {
        VE_LOG(VE_LOG_WARNING, "The template ended before it started the process it was asked for; the process is "
                               "started on its own.");
        return finish(veStartState::Failed);
    }
    if (start.from) {
        readTemplate(start.from);
        int32_t answer = 0;
        if (start.from->takeAnswer(start.sequence, answer)) {
            start.from = nullptr;
            if (answer <= 0) {
                VE_LOG(VE_LOG_ERROR, "The template could not start a PHP process. Code %d.", -answer);
                return finish(veStartState::Failed);
            }
            if (!adoptForked(process, answer))
                return finish(veStartState::Failed);
        } else if (start.from->channelClosed()) {
            VE_LOG(VE_LOG_WARNING, "The template ended before it started the process it was asked for; the process is "
                               "started on its own.");
            return finish(veStartState::Failed);
        } else if (std::chrono::steady_clock::now() >= start.deadline) {
            VE_LOG(VE_LOG_ERROR, "The template did not answer an order within a reasonable time.");
            return finish(veStartState::Failed);
        } else {
            if (waitMs > 0) {
                pollfd wait{start.from->channel(), POLLIN, 0};
                ::poll(&wait, 1, waitMs);
            }
            return veStartState::Waiting;
        }
    }
    if (start.probe < 0) {
        start.probe = sendProbe(connection->name());
        // Nothing listens when the process has closed its socket on its way
        // out; its end follows at once.
        if (start.probe < 0 && errno == ECONNREFUSED && endsWithin(process, 100)) {
            logEndRightAfterStart(process->waitForExitCode());
            return finish(veStartState::Failed);
        }
        if (start.probe < 0) {
            VE_LOG(VE_LOG_ERROR, "Unable to synchronize with PHP process. Code %d.", errno);
            const veStartState state = finish(veStartState::Failed);
            guard.unlock();
            killAndCollect(process);
            return state;
        }
    }
    pollfd waits[2] = {{start.probe, POLLIN, 0}, {process->handle(), POLLIN, 0}};
    const int ready = ::poll(waits, 2, waitMs);
    if (ready < 0 && errno != EINTR) {
        VE_LOG(VE_LOG_ERROR, "Unable to synchronize with PHP process. Code %d.", errno);
        const veStartState state = finish(veStartState::Failed);
        guard.unlock();
        killAndCollect(process);
        return state;
    }
    if (ready > 0) {
        if (waits[0].revents) {
            char answer[8];
            if (::recv(start.probe, answer, sizeof answer, 0) > 0) {
                process->setReady(true);
                return finish(veStartState::Ready);
            }
            // Closed without an answer: ask again on a new connection.
            ::close(start.probe);
            start.probe = -1;
        }
        if (waits[1].revents) {
            logEndRightAfterStart(process->waitForExitCode());
            return finish(veStartState::Failed);
        }
    }
    if (std::chrono::steady_clock::now() >= start.deadline) {
        VE_LOG(VE_LOG_WARNING, "Process %d was not ready to accept requests within a reasonable time.", process->pid());
        return finish(veStartState::Ready);
    }
    return veStartState::Waiting;
}

bool veUnixProcessCreator::waitForStarts(int ms)
{
    std::vector<pollfd> waits;
    {
        std::lock_guard<std::mutex> guard(m_startsLock);
        for (const auto& [process, start] : m_starts) {
            int fd = start.from ? start.from->channel() : start.probe;
            if (start.templateGone || fd < 0)
                return true; // its next poll has something to do at once
            waits.push_back({fd, POLLIN, 0});
            if (process->handle() >= 0)
                waits.push_back({process->handle(), POLLIN, 0});
        }
    }
    if (!waits.empty())
        ::poll(waits.data(), waits.size(), ms);
    return !waits.empty();
}

void veUnixProcessCreator::abandonStart(vePHPProcess* process)
{
    {
        std::lock_guard<std::mutex> guard(m_startsLock);
        auto found = m_starts.find(process);
        if (found == m_starts.end())
            return;
        if (found->second.probe >= 0)
            ::close(found->second.probe);
        m_starts.erase(found);
    }
    killAndCollect(process);
}

bool veUnixProcessCreator::spawn(veProcess* process, veProcessConnection* connection, int channelFd,
                                 const char* channelVariable)
{
    if (!checkExecutable(process))
        return false;
    veProcessDescriptor* descriptor = process->descriptor();

    int shutdownPipe[2];
    if (!createShutdownPipe(descriptor, shutdownPipe))
        return false;

    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(shutdownPipe[0]);
        VE_LOG(VE_LOG_ERROR, "Unable to launch new PHP process. Code %ld", static_cast<long>(error));
        return false;
    }

    // Everything the child uses is built here, before the vfork.
    const QByteArray path = descriptor->executablePath();
    QList<QByteArray> environment =
        m_environment.build(descriptor->environment(), descriptor->impersonation(), static_cast<long>(::getpid()));
    connection->setRequestLimit(veChildEnvironment::requestLimit(environment));
    if (channelFd >= 0)
        environment.append(QByteArray(channelVariable) + '=' + QByteArray::number(veWarmStart::ChannelFd));
    std::vector<char*> envp;
    envp.reserve(static_cast<size_t>(environment.size()) + 1);
    for (const QByteArray& entry : environment)
        envp.push_back(const_cast<char*>(entry.constData()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path.constData()), nullptr};
    const QByteArray workingDirectory = descriptor->workingDirectory();
    SpawnPlan plan{path.constData(),
                   argv,
                   envp.data(),
                   workingDirectory.isEmpty() ? nullptr : workingDirectory.constData(),
                   connection->bindingHandle(),
                   shutdownPipe[0],
                   errorPipe[1],
                   channelFd,
                   ::getpid()};

    // vfork: the child borrows this process's memory until it execs, so
    // starting a process costs no copy of the server's page tables and no
    // copy-on-write faults in its threads afterwards. The child makes only
    // system calls on its own stack frame. Signals stay blocked until the
    // child has reset every handler, so that none of ours runs in it.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::vfork();
    if (pid == 0)
        runChild(plan);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(shutdownPipe[0]);
    ::close(errorPipe[1]);
    if (pid < 0) {
        ::close(errorPipe[0]);
        VE_LOG(VE_LOG_ERROR, "Unable to launch new PHP process. Code %ld", static_cast<long>(forkError));
        return false;
    }

    // Nobody else collects our children, so the pid cannot have been reused
    // before this call.
    process->setPid(pid);
    process->setHandle(::pidfd_open(pid, 0));

    int execError = 0;
    ssize_t got;
    do {
        got = ::read(errorPipe[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    if (got == sizeof execError) {
        VE_LOG(VE_LOG_ERROR, "Unable to launch new PHP process. Code %ld", static_cast<long>(execError));
        if (process->handle() >= 0)
            process->waitForExitCode();
        else
            ::waitpid(pid, nullptr, 0);
        return false;
    }
    if (process->handle() < 0) {
        VE_LOG(VE_LOG_ERROR, "Unable to launch new PHP process. Code %ld", static_cast<long>(errno));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return false;
    }

    return true;
}

void veUnixProcessCreator::killAndCollect(veProcess* process)
{
    if (process->handle() >= 0)
        ::pidfd_send_signal(process->handle(), SIGKILL, nullptr, 0);
    process->waitForExitCode();
}

bool veUnixProcessCreator::requestShutdown(vePHPProcess* process)
{
    // Closing the write end leaves the child's end readable for good.
    process->descriptor()->setShutdownEvent(-1);
    if (process->handle() < 0)
        return true;
    m_groups.end(process->pid(), process->handle());
    if (::pidfd_send_signal(process->handle(), SIGTERM, nullptr, 0) != 0 && errno != ESRCH)
        return false;
    return true;
}

bool veUnixProcessCreator::isRunning(vePHPProcess* process)
{
    return process->collectExitCode() == veProcess::StillActive;
}

void veUnixProcessCreator::terminate(vePHPProcess* process)
{
    if (process->handle() >= 0)
        killAndCollect(process);
    process->descriptor()->setShutdownEvent(-1);
    process->setHandle(-1);
}

int veUnixProcessCreator::exitCode(vePHPProcess* process)
{
    return process->collectExitCode();
}

void veUnixProcessCreator::endProcessGroup(vePHPProcess* process)
{
    if (process->pid() > 0)
        m_groups.end(process->pid(), process->handle());
}

void veUnixProcessCreator::endOverdueProcessGroups()
{
    m_groups.killOverdue();
}

void veUnixProcessCreator::finishProcessGroups()
{
    m_groups.finish();
}

void veUnixProcessCreator::setProcessGroupGrace(int milliseconds)
{
    m_groups.setGrace(std::chrono::milliseconds(milliseconds));
}
