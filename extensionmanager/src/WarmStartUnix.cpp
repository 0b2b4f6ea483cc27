// The template's order loop and its fork of new PHP processes.
#include "PhpEngine.h"

#include "EngineExtensionRecord.h"
#include "VexoExtensionManager.h"
#include "VexoExtensionManagerState.h"
#include "WarmStart.h"
#include "veProcessChannelProtocol.h"
#include "veWarmStartProtocol.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// How often a template without orders asks the end checks.
constexpr int EndCheckIntervalMs = 250;
// The descriptor of the process's shutdown pipe (set by the enabler).
constexpr int ShutdownFd = 3;

int channel = -1;
bool isTemplate = false;
bool managerLast = false;
std::vector<void (*)(void)> childCallbacks;
std::vector<int (*)(void)> endChecks;
zend_result (*previousPostStartup)(void) = nullptr;

// What the forked child needs to make the C library's view of its one
// thread true again: the address of the thread's id that the library
// keeps, and its list of robust mutexes, which the kernel forgets in a
// child created with clone.
void* tidAddress = nullptr;
void* robustHead = nullptr;
size_t robustLength = 0;
pid_t serverPid = 0;
// The process's name as the host had it; the template shows another one.
char hostName[17] = {};
constexpr const char* TemplateName = "php-template";

void logError(const QString& text)
{
    vDebugError(vem::logStream) << VEM_TAG("warm start") << text << flush;
}

bool send(veWarmStart::MessageType type, uint32_t sequence, int32_t value)
{
    const veWarmStart::Message message = veWarmStart::makeMessage(type, sequence, value);
    ssize_t sent;
    do {
        sent = ::send(channel, &message, sizeof message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof message);
}

int threadCount()
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return -1;
    int count = 0;
    while (dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(tasks);
    return count;
}

bool endRequested()
{
    for (int (*check)(void) : endChecks)
        if (check())
            return true;
    return false;
}

[[noreturn]] void endTemplate()
{
    // Nothing of the engine is shut down: it serves no request, holds no
    // request's state, and what it shares with its children (the opcode
    // cache's memory) stays with them.
    _exit(0);
}

// A forked process's end, from the first module's shutdown to the kernel
// freeing its memory, serves nobody: the process has answered its last
// request and left its pool. It runs at idle priority, so that it takes a
// processor only when no thread that serves requests wants it (otherwise
// the end, a millisecond or two of the kernel unmapping hundreds of
// regions, holds back the web server's threads woken on that processor).
// Lowering one's own priority needs no privilege; nothing raises it again.
void yieldForTheEnd()
{
    sched_param none{};
    ::sched_setscheduler(0, SCHED_IDLE, &none);
}

// The shutdown of the module that the engine shuts down first, wrapped.
zend_result (*firstShutdown)(SHUTDOWN_FUNC_ARGS) = nullptr;

zend_result yieldThenShutDown(SHUTDOWN_FUNC_ARGS)
{
    yieldForTheEnd();
    return firstShutdown ? firstShutdown(type, module_number) : SUCCESS;
}

// A forked process ends once the shutdown of the module that the engine
// shuts down last (the first it registered) comes: every other
// module has shut down by then, and what the engine would still do is free
// its persistent tables, which are the template's copy; freeing them would
// write to, and so copy, every page the process shares with the template.
zend_result endForkedProcess(SHUTDOWN_FUNC_ARGS)
{
    (void)type;
    (void)module_number;
    yieldForTheEnd();
    std::fflush(nullptr);
    // php-cgi's own exit status after its FastCGI loop: 0, or the last
    // script's when it served one request per process.
    const char* limit = std::getenv("PHP_FCGI_MAX_REQUESTS");
    _exit(limit && std::atoi(limit) == 1 ? EG(exit_status) : 0);
}

void endWithoutFreeing()
{
    // Nor does the engine unload the modules' libraries one by one on its
    // way there: the process's end unmaps them all at once.
    void* entry;
    ZEND_HASH_FOREACH_PTR(&module_registry, entry) {
        static_cast<zend_module_entry*>(entry)->handle = nullptr;
    } ZEND_HASH_FOREACH_END();
    zend_hash_internal_pointer_reset(&module_registry);
    auto* first = static_cast<zend_module_entry*>(zend_hash_get_current_data_ptr(&module_registry));
    if (first && first->module_started && !first->module_shutdown_func)
        first->module_shutdown_func = endForkedProcess;
    // The engine shuts the modules down in the reverse order of their
    // registration: the end begins with the last one that started.
    zend_module_entry* last = nullptr;
    ZEND_HASH_REVERSE_FOREACH_PTR(&module_registry, entry) {
        if (static_cast<zend_module_entry*>(entry)->module_started) {
            last = static_cast<zend_module_entry*>(entry);
            break;
        }
    } ZEND_HASH_FOREACH_END();
    if (last && last != first) {
        firstShutdown = last->module_shutdown_func;
        last->module_shutdown_func = yieldThenShutDown;
    }
}

// In the new process, on its one thread, with every signal blocked.
void becomeChild(int listenFd, int shutdownFd, int processChannelFd)
{
    ::syscall(SYS_set_robust_list, robustHead, robustLength);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != serverPid)
        _exit(0); // the server's process has ended meanwhile
    ::setpgid(0, 0);
    ::dup2(listenFd, 0);
    ::dup2(shutdownFd, ShutdownFd);
    ::close(listenFd);
    ::close(shutdownFd);
    // The process's own channel takes the descriptor of the template's.
    ::close(channel);
    channel = -1;
    ::dup2(processChannelFd, veProcessChannel::ChannelFd);
    ::close(processChannelFd);
    static_assert(veProcessChannel::ChannelFd == 4, "the variable names the descriptor");
    ::setenv(veProcessChannel::ChannelVariable, "4", 1);
    isTemplate = false;
    ::prctl(PR_SET_NAME, hostName);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    endWithoutFreeing();
    for (void (*callback)(void) : childCallbacks)
        callback();
}

// The new process's pid in the template, 0 in the new process, or -1 with
// errno set. The new process is a sibling of the template, a child of the
// server's process, so that the server watches and collects it like one it
// started itself. No fork handlers run: the child is not a copy of a
// process serving scripts but a process about to start serving.
long forkChild(int listenFd, int shutdownFd, int processChannelFd)
{
    if (threadCount() != 1) {
        errno = EDEADLK;
        return -1;
    }
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, &previous);
    clone_args arguments;
    std::memset(&arguments, 0, sizeof arguments);
    arguments.flags = CLONE_PARENT | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID;
    arguments.child_tid = reinterpret_cast<uint64_t>(tidAddress);
    const long pid = ::syscall(SYS_clone3, &arguments, sizeof arguments);
    if (pid == 0) {
        becomeChild(listenFd, shutdownFd, processChannelFd);
        return 0;
    }
    const int error = errno;
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return pid;
}

// One order: true when this is the new process, which then returns into
// the engine's start-up.
bool takeOrder()
{
    veWarmStart::OrderEnvelope order;
    veWarmStart::Message& message = order.message;
    msghdr& header = order.header;
    ssize_t got;
    do {
        got = ::recvmsg(channel, &header, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
        endTemplate(); // the server has closed its end
    std::vector<int> fds = veDescriptorPassing::received(header);
    auto closeAll = [&] {
        for (int fd : fds)
            ::close(fd);
    };
    if (got != sizeof message || message.magic != veWarmStart::Magic
        || message.type != static_cast<uint32_t>(veWarmStart::MessageType::Order) || fds.size() != veWarmStart::OrderEnvelope::Descriptors
        || (header.msg_flags & MSG_CTRUNC)) {
        closeAll();
        logError(QStringLiteral("Malformed order on the warm-start channel; ignored"));
        send(veWarmStart::MessageType::Started, message.sequence, -EPROTO);
        return false;
    }
    if (endRequested()) {
        // Refused, so that the server starts the process another way at
        // once instead of waiting for an answer.
        closeAll();
        send(veWarmStart::MessageType::Started, message.sequence, -ECANCELED);
        endTemplate();
    }
    const long pid = forkChild(fds[0], fds[1], fds[2]);
    if (pid == 0)
        return true;
    const int error = errno;
    closeAll();
    if (pid < 0)
        logError(QStringLiteral("Cannot start a process for order %1: %2")
                               .arg(message.sequence)
                               .arg(QString::fromLocal8Bit(std::strerror(error))));
    send(veWarmStart::MessageType::Started, message.sequence, pid < 0 ? -error : static_cast<int32_t>(pid));
    return false;
}

// Returns only in a new process.
void serveOrders()
{
    serverPid = ::getppid();
    int* address = nullptr;
    long length = 0;
    if (::prctl(PR_GET_TID_ADDRESS, &address) != 0 || !address
        || ::syscall(SYS_get_robust_list, 0, &robustHead, &length) != 0) {
        // Without them a child could not be made safely: this process then
        // serves as a plain one, and the server, which hears no hello,
        // gives up warm starts for the pool.
        logError(QStringLiteral("Cannot serve as a template: %1")
                               .arg(QString::fromLocal8Bit(std::strerror(errno))));
        ::close(channel);
        channel = -1;
        isTemplate = false;
        for (void (*callback)(void) : childCallbacks)
            callback();
        return;
    }
    tidAddress = address;
    robustLength = static_cast<size_t>(length);
    // Tells the template from the processes it starts in ps and top.
    ::prctl(PR_GET_NAME, hostName);
    ::prctl(PR_SET_NAME, TemplateName);
    vDebug1(vem::logStream) << VEM_TAG("warm start") << "Template" << ::getpid() << "ready for orders" << flush;
    if (!send(veWarmStart::MessageType::Hello, 0, static_cast<int32_t>(::getpid())))
        endTemplate();
    for (;;) {
        pollfd waits[2] = {{channel, POLLIN, 0}, {ShutdownFd, POLLIN, 0}};
        const int ready = ::poll(waits, 2, EndCheckIntervalMs);
        if (ready < 0 && errno != EINTR)
            endTemplate();
        if (ready > 0 && waits[1].revents)
            endTemplate();
        // The server's process has ended (its SIGTERM only interrupts the
        // wait: the host's handler takes it).
        if (::getppid() != serverPid || endRequested())
            endTemplate();
        if (ready > 0 && (waits[0].revents & POLLIN)) {
            if (takeOrder())
                return;
        } else if (ready > 0 && waits[0].revents) {
            endTemplate();
        }
    }
}

zend_result warmStartPostStartup(void)
{
    if (previousPostStartup) {
        zend_result (*previous)(void) = previousPostStartup;
        previousPostStartup = nullptr;
        if (previous() != SUCCESS)
            return FAILURE;
    }
    if (isTemplate)
        serveOrders();
    return SUCCESS;
}

void installHook()
{
    previousPostStartup = zend_post_startup_cb;
    zend_post_startup_cb = warmStartPostStartup;
}

// Runs after every engine extension behind the manager has started: its
// hook then wraps theirs (the opcode cache's, which creates the cache's
// shared memory). It leaves the engine's list by failing, which the engine
// takes quietly.
int helperStartup(zend_extension*)
{
    installHook();
    return FAILURE;
}

constinit zend_extension helperEntry = vem::engineExtensionRecord({"Vexo warm start", "1"}, {.startup = helperStartup});

} // namespace

namespace vem {

void noteWarmStart(bool managerIsLast)
{
    managerLast = managerIsLast;
    const char* value = std::getenv(veWarmStart::ChannelVariable);
    if (!value)
        return;
    const bool named = std::strtol(value, nullptr, 10) == veWarmStart::ChannelFd;
    int type = 0;
    socklen_t length = sizeof type;
    const bool usable = named
        && ::getsockopt(veWarmStart::ChannelFd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
    // The processes forked from here must not take themselves for templates.
    ::unsetenv(veWarmStart::ChannelVariable);
    if (!usable) {
        logError(QStringLiteral("%1=%2 names no warm-start channel; starting as a plain process")
                                 .arg(QLatin1String(veWarmStart::ChannelVariable), QString::fromLocal8Bit(value)));
        return;
    }
    channel = veWarmStart::ChannelFd;
    ::fcntl(channel, F_SETFD, FD_CLOEXEC);
    isTemplate = true;
}

void armWarmStart()
{
    if (!isTemplate)
        return;
    if (managerLast)
        installHook();
    else
        zend_llist_add_element(&zend_extensions, &helperEntry);
}

} // namespace vem

extern "C" {

VEM_EXPORT int vem_warm_start_template(void)
{
    return isTemplate ? 1 : 0;
}

VEM_EXPORT void vem_warm_start_on_child(void (*callback)(void))
{
    if (callback)
        childCallbacks.push_back(callback);
}

VEM_EXPORT void vem_warm_start_end_check(int (*check)(void))
{
    if (check)
        endChecks.push_back(check);
}

} // extern "C"
