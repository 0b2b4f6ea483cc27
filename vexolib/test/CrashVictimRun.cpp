/*
 * Starts the victim program in a child process with its three standard streams on pipes, and
 * collects its output and the way it ended. One loop empties the pipes, checks for a state change
 * and enforces the deadline, so a victim that writes a lot is not blocked by a full pipe. A traced
 * victim also stops at each signal, and the loop has to resume it.
 */
#include "CrashVictimRun.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexotest {

namespace {

// Exit code of the child when it can't be traced. It differs from 127, used when exec fails, and
// from the victim's own 0, 2 and 3.
constexpr int kTraceRefusedExit = 97;
constexpr int kDeadlineMs = 60000;

// The monotonic clock keeps changes of the system time from moving the deadline.
long long nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Needs a non-blocking descriptor: an empty pipe then ends the loop with -1, where a blocking one
// would wait for the victim.
void drain(int fd, QByteArray& into)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, n);
            continue;
        }
        return;
    }
}

} // namespace

QString crashDumpDirectory(const QString& temporaryDirectory)
{
    return temporaryDirectory + QStringLiteral("/vexo_dump-%1").arg(::geteuid());
}

CrashVictimRun runCrashVictim(const CrashVictimOptions& options)
{
    CrashVictimRun run;
    QStringList arguments = options.arguments;
    if (options.beforeCrash)
        arguments << QStringLiteral("wait");

    QByteArray program = VEXO_CRASH_VICTIM;
    std::vector<QByteArray> argumentBytes{program};
    for (const QString& a : arguments)
        argumentBytes.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    // By reference, since argv keeps pointers into these buffers until execv.
    for (QByteArray& a : argumentBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const QByteArray tmpdir = options.temporaryDirectory.toLocal8Bit();

    // Close-on-exec keeps the original pipe ends out of the victim; the copies made by dup2 don't
    // inherit the flag.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::setenv("TMPDIR", tmpdir.constData(), 1);
        // A sanitizer runtime in the victim must leave the signals to it.
        ::setenv("ASAN_OPTIONS",
                 "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0", 1);
        if (options.traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(kTraceRefusedExit);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    run.pid = pid;
    if (pid < 0)
        return run;

    // The victim waits for one byte, so the callback runs while it is alive. A traced victim stops
    // at its exec and finds the byte once the loop resumes it.
    if (options.beforeCrash) {
        options.beforeCrash(pid);
        const char go = 'g';
        (void)::write(in[1], &go, 1);
    }
    ::close(in[1]);

    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    const long long deadline = nowMs() + kDeadlineMs;
    bool sawExecTrap = false;
    for (;;) {
        drain(out[0], run.standardOutput);
        drain(err[0], run.standardError);
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid && WIFSTOPPED(status)) {
            // The signal to deliver on resuming; 0 delivers none.
            int pass = WSTOPSIG(status);
            if (pass == SIGTRAP && !sawExecTrap) {
                sawExecTrap = true;
                pass = 0;
            } else {
                run.tracedSignals.push_back(pass);
                if (pass == SIGTRAP)
                    pass = 0;
            }
            ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(long(pass)));
            continue;
        }
        if (done == pid) {
            run.status = status;
            break;
        }
        // run.status stays -1 here, which tells this kill from a crash.
        if (nowMs() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        // The timeout is needed because a traced stop makes neither pipe readable.
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        ::poll(fds, 2, 10);
    }
    // Fetches what was written between the last pass and the end.
    drain(out[0], run.standardOutput);
    drain(err[0], run.standardError);
    ::close(out[0]);
    ::close(err[0]);
    if (run.status >= 0 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == kTraceRefusedExit)
        run.traceRefused = true;
    return run;
}

} // namespace vexotest
