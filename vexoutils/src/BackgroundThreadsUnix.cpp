#include "BackgroundThreads.h"

#include "VCrashHandler.h"
#include "VException.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

struct BackgroundThreads::Thread
{
    std::string name;
    Body body;
    std::thread thread;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
};

namespace {

// Blocks every signal in the calling thread while alive; threads created
// meanwhile inherit the full mask.
class AllSignalsBlocked
{
public:
    AllSignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &_previous);
    }
    ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &_previous, nullptr); }

private:
    sigset_t _previous;
};

} // namespace

BackgroundThreads::BackgroundThreads(const void* libraryAddress)
    : _libraryAddress(libraryAddress)
    , _creatorPid(::getpid())
{
    _stopDescriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_stopDescriptor < 0)
        throw VException(QStringLiteral("Cannot create the threads' stop descriptor: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(errno))));
}

BackgroundThreads::~BackgroundThreads()
{
    stopAndJoin(2000);
}

void BackgroundThreads::start(const char* name, Body body)
{
    if (_stopped)
        throw VException(QStringLiteral("Thread %1 started after its group was stopped").arg(QString::fromUtf8(name)));
    auto thread = std::make_shared<Thread>();
    thread->name = name;
    thread->body = std::move(body);
    const int stop = _stopDescriptor;
    try {
        AllSignalsBlocked blocked;
        // The thread holds its own reference: an abandoned thread keeps its
        // state after the group is gone.
        thread->thread = std::thread([thread, stop] {
            pthread_setname_np(pthread_self(), thread->name.substr(0, 15).c_str());
            VCrashHandler::prepareCurrentThread();
            try {
                thread->body(stop);
            } catch (...) {
            }
            std::lock_guard<std::mutex> guard(thread->lock);
            thread->done = true;
            thread->ended.notify_all();
        });
    } catch (const std::system_error& e) {
        throw VException(QStringLiteral("Cannot start thread %1: %2")
                             .arg(QString::fromUtf8(name), QString::fromLocal8Bit(e.what())));
    }
    _threads.push_back(std::move(thread));
}

bool BackgroundThreads::threadsAreHere() const
{
    return ::getpid() == _creatorPid;
}

bool BackgroundThreads::stopAndJoin(int timeoutMs)
{
    if (_stopped)
        return _allEnded;
    _stopped = true;
    if (!threadsAreHere()) {
        // The threads run in the parent; their copies here are only names.
        for (const std::shared_ptr<Thread>& thread : _threads)
            thread->thread.detach();
        _threads.clear();
        _allEnded = false;
        return false;
    }
    const std::uint64_t one = 1;
    while (write(_stopDescriptor, &one, sizeof one) < 0 && errno == EINTR) {
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool allEnded = true;
    for (const std::shared_ptr<Thread>& thread : _threads) {
        bool done;
        {
            std::unique_lock<std::mutex> guard(thread->lock);
            done = thread->ended.wait_until(guard, deadline, [&] { return thread->done; });
        }
        if (done) {
            thread->thread.join();
        } else {
            thread->thread.detach();
            allEnded = false;
        }
    }
    _threads.clear();
    _allEnded = allEnded;
    if (allEnded) {
        close(_stopDescriptor);
        _stopDescriptor = -1;
    } else {
        // The abandoned threads may still poll the descriptor and run the
        // library's code.
        _pinned = pinLibrary(_libraryAddress);
    }
    return allEnded;
}

bool BackgroundThreads::pinLibrary(const void* address)
{
    Dl_info info{};
    if (!address || dladdr(address, &info) == 0 || !info.dli_fname)
        return false;
    void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    if (!handle)
        return false;
    // RTLD_NODELETE stays with the library; this reference is not needed.
    dlclose(handle);
    return true;
}
