#include "veUnixConcurrencyCreator.h"

#include "veException.h"
#include "veLoggerService.h"
#include "veThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

// Shared between the handle's holder and the running thread; whichever lets
// go last frees it.
struct veThreadHandleData
{
    veThread* thread = nullptr;
    pthread_t pthread{};
    std::mutex lock;
    std::condition_variable changed;
    uint32_t threadId = 0;
    bool idKnown = false;
    bool finished = false;
    std::atomic<int> references{2};

    void release()
    {
        if (references.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
};

namespace {

void runThreadBody(veThread* thread)
{
    try {
        thread->run();
    } catch (const veException& e) {
        VE_LOG(VE_LOG_ERROR, "Thread %u ended with an exception: %s", thread->getThreadId(),
               e.getMessage().constData());
    } catch (const std::exception& e) {
        VE_LOG(VE_LOG_ERROR, "Thread %u ended with an exception: %s", thread->getThreadId(), e.what());
    } catch (...) {
        VE_LOG(VE_LOG_ERROR, "Thread %u ended with an unknown exception", thread->getThreadId());
    }
}

void* threadEntry(void* argument)
{
    auto* data = static_cast<veThreadHandleData*>(argument);
    {
        std::lock_guard<std::mutex> guard(data->lock);
        data->threadId = static_cast<uint32_t>(gettid());
        data->idKnown = true;
    }
    data->changed.notify_all();

    runThreadBody(data->thread);

    // The thread object may be destroyed as soon as `finished` is seen.
    {
        std::lock_guard<std::mutex> guard(data->lock);
        data->finished = true;
    }
    data->changed.notify_all();
    data->release();
    return nullptr;
}

// Every signal the kernel delivers asynchronously; faults stay deliverable.
sigset_t asynchronousSignals()
{
    sigset_t set;
    sigfillset(&set);
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS})
        sigdelset(&set, fault);
    return set;
}

} // namespace

bool veUnixConcurrencyCreator::createThread(veThread* thread, veThreadHandle& handle, uint32_t& threadId)
{
    auto* data = new veThreadHandleData;
    data->thread = thread;

    sigset_t blocked = asynchronousSignals();
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &blocked, &previous);
    int error = pthread_create(&data->pthread, nullptr, threadEntry, data);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    if (error != 0) {
        delete data;
        VE_LOG(VE_LOG_ERROR, "Creating thread failed with error: %ld", static_cast<long>(error));
        return false;
    }

    std::unique_lock<std::mutex> guard(data->lock);
    data->changed.wait(guard, [data] { return data->idKnown; });
    threadId = data->threadId;
    handle = data;
    return true;
}

bool veUnixConcurrencyCreator::startThread(veThread* thread)
{
    veThreadHandle handle = nullptr;
    uint32_t threadId = 0;
    // The body may already run before the handle and id are stored here, so
    // it must not rely on them.
    if (!createThread(thread, handle, threadId))
        return false;
    thread->setThreadHandle(handle, threadId);
    return true;
}

bool veUnixConcurrencyCreator::waitForThreads(const std::list<veThreadHandle>& handles, unsigned int timeoutMs)
{
    if (handles.empty())
        return true;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (veThreadHandle handle : handles) {
        if (!handle) {
            VE_LOG(VE_LOG_ERROR, "Waiting for threads failed with error: %ld", static_cast<long>(EINVAL));
            return false;
        }
        std::unique_lock<std::mutex> guard(handle->lock);
        auto ended = [handle] { return handle->finished; };
        if (timeoutMs == Infinite)
            handle->changed.wait(guard, ended);
        else if (!handle->changed.wait_until(guard, deadline, ended)) {
            VE_LOG(VE_LOG_DEBUG, "Waiting for threads was timed out");
            return false;
        }
    }
    return true;
}

bool veUnixConcurrencyCreator::waitForThreads(const std::list<veThread*>& threads, unsigned int timeoutMs)
{
    std::list<veThreadHandle> handles;
    for (veThread* thread : threads)
        handles.push_back(thread->getThreadHandle());
    return waitForThreads(handles, timeoutMs);
}

void veUnixConcurrencyCreator::closeHandle(veThreadHandle handle)
{
    if (!handle)
        return;
    bool finished;
    {
        std::lock_guard<std::mutex> guard(handle->lock);
        finished = handle->finished;
    }
    // An ended thread is joined (it is at most returning from its entry);
    // one still running is detached and reclaimed by the system later.
    if (finished)
        pthread_join(handle->pthread, nullptr);
    else
        pthread_detach(handle->pthread);
    handle->release();
}

void veUnixConcurrencyCreator::closeHandles(std::list<veThreadHandle>& handles)
{
    for (veThreadHandle handle : handles)
        closeHandle(handle);
    handles.clear();
}

void veUnixConcurrencyCreator::closeThreadHandle(veThread* thread)
{
    veThreadHandle handle = thread->getThreadHandle();
    thread->setThreadHandle(nullptr, thread->getThreadId());
    closeHandle(handle);
}
