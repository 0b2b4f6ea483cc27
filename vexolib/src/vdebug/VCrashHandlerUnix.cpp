#include "VCrashHandler.h"

#include "VDebugCrashReport.h"
#include "VMinidumpWriterUnix.h"
#include "VSignalSafeText.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kAltStackSize = 128 * 1024;

// What one registration asked for, in plain storage the handler can read.
// Replaced as a whole by the next registration; old ones are kept (a handler
// may still be reading one), which costs a few hundred bytes per call.
struct CrashSettings
{
    bool writeDump;
    bool breakIntoDebugger;
    VCrashHandler::Report report;
    VDebug::StreamId stream;
    long utcOffsetSeconds;
    char reportTag[128];
    char dumpDirectory[4096];
};

std::atomic<const CrashSettings*> currentSettings{nullptr};
VMinidumpWriter* writer = nullptr;
struct sigaction previousActions[kSignalCount];
std::atomic<pid_t> reportingThread{0};
std::mutex installLock;

pid_t currentTid() { return pid_t(::syscall(SYS_gettid)); }

int signalIndex(int signo)
{
    for (size_t i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == signo)
            return int(i);
    return -1;
}

void writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        length -= size_t(n);
    }
}

// The TracerPid line of /proc/self/status: non-zero while a debugger is
// attached.
bool tracerAttached()
{
    char status[4096];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::read(fd, status, sizeof status - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    status[n] = '\0';
    const char* key = "\nTracerPid:";
    const size_t keyLength = std::strlen(key);
    for (ssize_t i = 0; i + ssize_t(keyLength) < n; ++i) {
        if (std::memcmp(status + i, key, keyLength) != 0)
            continue;
        for (const char* p = status + i + keyLength; *p != '\0' && *p != '\n'; ++p)
            if (*p >= '1' && *p <= '9')
                return true;
        return false;
    }
    return false;
}

int checkPrivateDirectory(const char* directory)
{
    if (::mkdir(directory, 0700) != 0 && errno != EEXIST)
        return errno;
    struct stat st{};
    if (::lstat(directory, &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    // Someone else's directory, or one others may write to, could hand our
    // memory to them or make us overwrite their files.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return EACCES;
    return 0;
}

struct ReportLine
{
    char buffer[6144];
    VSignalSafeText text{buffer, sizeof buffer};
};

// "<executable> (pid <pid>)", or "Process <pid>" when the executable's path
// cannot be read.
void appendDescription(VSignalSafeText& text)
{
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
    if (n > 0 && size_t(n) < sizeof exe)
        text.append(exe, size_t(n)).append(" (pid ").appendDecimal(::getpid()).append(')');
    else
        text.append("Process ").appendDecimal(::getpid());
}

void appendIsoDateTime(VSignalSafeText& text, long utcOffsetSeconds)
{
    const VSignalSafeDateTime now = VSignalSafeDateTime::now(utcOffsetSeconds);
    text.appendUnsigned(unsigned(now.year), 10, 4).append('-');
    text.appendUnsigned(unsigned(now.month), 10, 2).append('-');
    text.appendUnsigned(unsigned(now.day), 10, 2).append('T');
    text.appendUnsigned(unsigned(now.hour), 10, 2).append(':');
    text.appendUnsigned(unsigned(now.minute), 10, 2).append(':');
    text.appendUnsigned(unsigned(now.second), 10, 2);
}

enum class Outcome { CannotCreate, Written, CannotWrite };

void report(const CrashSettings& settings, Outcome outcome, const char* path, int error)
{
    ReportLine line;
    VSignalSafeText& text = line.text;
    if (settings.report == VCrashHandler::Report::LogStream) {
        appendDescription(text);
        switch (outcome) {
        case Outcome::CannotCreate:
            text.append(" has exited unexpectedly. Unable to create minidump at ").append(path);
            text.append(" . Error ").appendDecimal(error);
            break;
        case Outcome::Written:
            text.append(" has exited unexpectedly. Minidump is at ").append(path);
            break;
        case Outcome::CannotWrite:
            text.append(" has exited unexpectedly. Unable to write minidump at ").append(path);
            text.append(" . Error ").appendDecimal(error);
            break;
        }
        if (!vDebugWriteCrashReport(settings.stream, settings.utcOffsetSeconds, text.data(), text.length())) {
            text.append('\n');
            writeAll(STDERR_FILENO, text.data(), text.length());
        }
        return;
    }
    text.append('[').append(settings.reportTag).append(' ');
    appendIsoDateTime(text, settings.utcOffsetSeconds);
    text.append("] Process ").appendDecimal(::getpid()).append(" has exited unexpectedly. ");
    switch (outcome) {
    case Outcome::CannotCreate:
        text.append("Unable to create minidump file at ").append(path).append(" . Error ").appendDecimal(error);
        break;
    case Outcome::Written:
        text.append("Minidump is at ").append(path);
        break;
    case Outcome::CannotWrite:
        text.append("Unable to write minidump at ").append(path).append(" . Error ").appendDecimal(error);
        break;
    }
    text.append(".\r\n");
    writeAll(STDERR_FILENO, text.data(), text.length());
}

void writeDump(const CrashSettings& settings, int signo, siginfo_t* info, void* context, pid_t tid)
{
    char path[4200];
    VSignalSafeText pathText(path, sizeof path);
    pathText.append(settings.dumpDirectory).append("/p").appendDecimal(::getpid()).append(".mdmp");

    int error = checkPrivateDirectory(settings.dumpDirectory);
    int fd = -1;
    if (error == 0) {
        fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            error = errno;
        // A dump left by an earlier process keeps its mode unless told.
        else if (::fchmod(fd, 0600) != 0)
            error = errno;
        if (fd >= 0 && error != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        report(settings, Outcome::CannotCreate, path, error);
        return;
    }
    error = writer ? writer->write(fd, signo, info, static_cast<const ucontext_t*>(context), tid) : ENOMEM;
    ::close(fd);
    report(settings, error == 0 ? Outcome::Written : Outcome::CannotWrite, path, error);
}

// Puts back the handlers that were installed before ours, for every signal:
// what they do next (an abort() of their own, say) is not reported again.
// Then makes sure this signal reaches its previous handler: a fault recurs
// when the faulting instruction runs again; a signal that was sent (abort(),
// kill) is sent again and stays pending until this handler returns.
void chainToPrevious(int signo, const siginfo_t* info)
{
    for (size_t i = 0; i < kSignalCount; ++i)
        ::sigaction(kSignals[i], &previousActions[i], nullptr);
    if (signalIndex(signo) < 0)
        ::signal(signo, SIG_DFL);
    if (signo == SIGABRT || !info || info->si_code <= 0)
        ::syscall(SYS_tgkill, ::getpid(), currentTid(), signo);
}

void crashSignalHandler(int signo, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const pid_t tid = currentTid();
    pid_t expected = 0;
    if (!reportingThread.compare_exchange_strong(expected, tid)) {
        if (expected != tid) {
            // Another thread is reporting its crash; the process ends once
            // it is done. Should it live on, this signal follows its course.
            const timespec pause{0, 10 * 1000 * 1000};
            while (reportingThread.load() != 0)
                ::nanosleep(&pause, nullptr);
        }
        // A crash inside the report itself goes straight on.
        chainToPrevious(signo, info);
        errno = savedErrno;
        return;
    }

    if (const CrashSettings* settings = currentSettings.load()) {
        if (settings->writeDump)
            writeDump(*settings, signo, info, context, tid);
        if (settings->breakIntoDebugger && tracerAttached())
            ::syscall(SYS_tgkill, ::getpid(), tid, SIGTRAP);
    }

    chainToPrevious(signo, info);
    reportingThread.store(0);
    errno = savedErrno;
}

long currentUtcOffset()
{
    const time_t now = ::time(nullptr);
    struct tm local{};
    if (!::localtime_r(&now, &local))
        return 0;
    return local.tm_gmtoff;
}

void copyText(char* to, size_t capacity, const QByteArray& from)
{
    const size_t n = size_t(from.size()) < capacity - 1 ? size_t(from.size()) : capacity - 1;
    std::memcpy(to, from.constData(), n);
    to[n] = '\0';
}

} // namespace

namespace {

struct AltStack
{
    void* memory;
    size_t length;
};

// Frees a thread's alternate stack when the thread ends.
void releaseAltStack(void* value)
{
    auto* stack = static_cast<AltStack*>(value);
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(stack->memory, stack->length);
    delete stack;
}

pthread_key_t altStackKey()
{
    static const pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, releaseAltStack);
        return k;
    }();
    return key;
}

} // namespace

void VCrashHandler::prepareCurrentThread()
{
    // A fault raised while its signal is blocked ends the process at once,
    // without a handler. abort() unblocks SIGABRT by itself.
    sigset_t faults;
    sigemptyset(&faults);
    for (const int signo : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        sigaddset(&faults, signo);
    pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);

    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size > 0)
        return;
    const long minimum = ::sysconf(_SC_SIGSTKSZ);
    const size_t size = minimum > long(kAltStackSize) ? size_t(minimum) : kAltStackSize;
    // A guard page below the stack turns an overflow of the handler into a
    // fault instead of a silent overwrite.
    const size_t length = size + 4096;
    void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return;
    ::mprotect(memory, 4096, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + 4096;
    stack.ss_size = size;
    stack.ss_flags = 0;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, length);
        return;
    }
    pthread_setspecific(altStackKey(), new AltStack{memory, length});
}

QString VCrashHandler::defaultDumpDirectory()
{
    return QDir::tempPath() + QStringLiteral("/vexo_dump-%1").arg(::geteuid());
}

int VCrashHandler::preparePrivateDirectory(const char* directory)
{
    return checkPrivateDirectory(directory);
}

void VCrashHandler::install(const Settings& settings)
{
    std::lock_guard<std::mutex> guard(installLock);

    auto* prepared = new CrashSettings{};
    prepared->writeDump = settings.writeDump;
    prepared->breakIntoDebugger = settings.breakIntoDebugger;
    prepared->report = settings.report;
    prepared->stream = settings.stream;
    prepared->utcOffsetSeconds = currentUtcOffset();
    copyText(prepared->reportTag, sizeof prepared->reportTag, settings.reportTag);
    const QString directory = settings.dumpDirectory.isEmpty() ? defaultDumpDirectory() : settings.dumpDirectory;
    copyText(prepared->dumpDirectory, sizeof prepared->dumpDirectory, QFile::encodeName(QDir::cleanPath(directory)));
    currentSettings.store(prepared);

    prepareCurrentThread();
    if (writer)
        return;
    writer = new VMinidumpWriter;
    struct sigaction action{};
    action.sa_sigaction = crashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i)
        ::sigaction(kSignals[i], &action, &previousActions[i]);
}
