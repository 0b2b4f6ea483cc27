#include "TerminationSignal.h"

#include "FastCgiConnection.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexoutils {

namespace {

// Shared by the engine's thread, its signal handler and the termination
// thread; lock-free, so async-signal-safe.
std::atomic<int> inRequest{0};
std::atomic<int> refusePending{0};
// Set once: the process ends after its current request.
std::atomic<int> endAfterRequest{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The handler the engine would call without ours; set on the engine's
// thread before ours is installed.
struct sigaction previous;
bool previousSet = false;

void onTerminationSignal(int signo, siginfo_t* info, void* context);

bool isOurs(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == onTerminationSignal;
}

void callPrevious(int signo, siginfo_t* info, void* context)
{
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction)
            previous.sa_sigaction(signo, info, context);
        return;
    }
    if (previous.sa_handler == SIG_IGN)
        return;
    if (previous.sa_handler == SIG_DFL) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signo, &fallback, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signo);
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), signo);
        return;
    }
    previous.sa_handler(signo);
}

// Shuts the listening socket (descriptor 0, this process's own): the web
// server's connects are refused from now on, so it takes another process,
// while a connection it made just before is still accepted and served
// (closing the socket would reset it, with the request sent). Once none is
// left, accept fails and php-cgi ends.
void stopAccepting()
{
    ::shutdown(0, SHUT_RD);
}

// Runs in signal context: only async-signal-safe calls.
void onTerminationSignal(int signo, siginfo_t* info, void* context)
{
    // A previous handler that leads back here (the engine's, when it took
    // ours) is not followed round again.
    static volatile sig_atomic_t running = 0;
    if (running)
        return;
    running = 1;
    const int savedErrno = errno;
    if (inRequest.load()) {
        // A process marked to end after its request ends then anyway (the
        // request's end refuses further requests); the SIGTERM is most
        // likely ours, sent just before the request began, and php-cgi's
        // handling is not needed. Otherwise php-cgi's own handling ends the
        // process after this request; the connection is shut before the
        // request's end goes out.
        if (!endAfterRequest.load()) {
            refusePending.store(1);
            callPrevious(signo, info, context);
        }
    } else {
        // Between requests php-cgi's own handling would end the process
        // without reading a request the web server may have sent already.
        // So it is left out: the process serves what it was sent (and the
        // end of such a request refuses further ones again), then finds
        // its connection shut and its socket taking no more, and ends.
        endAfterRequest.store(1);
        refuseFurtherRequests();
        stopAccepting();
    }
    errno = savedErrno;
    running = 0;
}

// Makes our handler the process's. The engine's signal layer takes the
// process's handler as the one to call at the start of every request, so
// ours is in place from the first moment of each request on; during the
// request the engine's own handler stands in front of it.
void installOurs()
{
    struct sigaction ours {};
    ours.sa_sigaction = onTerminationSignal;
    ours.sa_flags = SA_SIGINFO;
    sigemptyset(&ours.sa_mask);
    ::sigaction(SIGTERM, &ours, nullptr);
}

} // namespace

void watchTerminationSignal()
{
    struct sigaction current {};
    if (::sigaction(SIGTERM, nullptr, &current) != 0 || isOurs(current))
        return;
    previous = current;
    previousSet = true;
    installOurs();
}

void stopWatchingTerminationSignal()
{
    if (!previousSet)
        return;
    // Whatever handler is in place may lead to ours, which goes away with
    // this library.
    ::sigaction(SIGTERM, &previous, nullptr);
}

void terminationRequestStarted()
{
    inRequest.store(1);
}

void terminationRequestEnded()
{
    inRequest.store(0);
    if (endAfterRequest.load()) {
        // As a SIGTERM between requests would: the answer goes out, then
        // php-cgi finds its connection shut and no socket to accept on.
        refusePending.store(0);
        refuseFurtherRequests();
        stopAccepting();
    } else if (refusePending.exchange(0)) {
        refuseFurtherRequests();
    }
    installOurs();
}

bool markEndAfterRequest()
{
    endAfterRequest.store(1);
    return inRequest.load() == 0;
}

} // namespace vexoutils
