#include "VSignalWaiter.h"

#include "VThread.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

struct VSignalWaiter::State
{
    sigset_t set;
    std::function<void(int)> handler;
    std::atomic<bool> stopping{false};
};

namespace {

class SignalThread : public VThread
{
public:
    explicit SignalThread(std::shared_ptr<VSignalWaiter::State> state)
        : VThread("signals"), _state(std::move(state))
    {
    }

    // The handler may destroy the waiter and with it this object: the loop
    // keeps its own reference to the state and touches nothing else.
    void run() override
    {
        const std::shared_ptr<VSignalWaiter::State> state = _state;
        for (;;) {
            int signal = 0;
            if (::sigwait(&state->set, &signal) != 0)
                continue;
            if (state->stopping.load())
                return;
            try {
                state->handler(signal);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "handling signal %d failed: %s\n", signal, error.what());
            }
            if (state->stopping.load())
                return;
        }
    }

private:
    std::shared_ptr<VSignalWaiter::State> _state;
};

} // namespace

VSignalWaiter::VSignalWaiter() : _state(std::make_shared<State>())
{
    sigemptyset(&_state->set);
}

VSignalWaiter::~VSignalWaiter()
{
    stop();
}

bool VSignalWaiter::block(int signal)
{
    sigset_t one;
    sigemptyset(&one);
    if (sigaddset(&one, signal) != 0 || pthread_sigmask(SIG_BLOCK, &one, nullptr) != 0)
        return false;
    sigaddset(&_state->set, signal);
    if (!_signals.contains(signal))
        _signals.append(signal);
    return true;
}

void VSignalWaiter::start(std::function<void(int)> handler)
{
    if (_signals.isEmpty() || _thread)
        return;
    _state->handler = std::move(handler);
    _thread = new SignalThread(_state);
    try {
        _thread->start();
    } catch (...) {
        delete _thread;
        _thread = nullptr;
        throw;
    }
}

void VSignalWaiter::stop()
{
    if (!_thread)
        return;
    _state->stopping.store(true);
    VThread* thread = _thread;
    _thread = nullptr;
    if (thread->getId() == VThread::currentThreadId()) {
        // Called from the handler: the loop sees the flag when it returns.
        delete thread;
        return;
    }
    // A signal of the set aimed at that thread wakes its sigwait, or waits
    // for it if the handler is busy.
    ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(thread->getId()), _signals.first());
    thread->join();
    delete thread;
}
