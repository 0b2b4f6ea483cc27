/*
 * Waits for process ends on one thread: run() copies the watched handles and the eventfd into a
 * poll set, polls without the lock, then passes each ready handle to handleExit() or forget(). An
 * addition sets m_changed under the lock and then writes to the eventfd, so one made between
 * building the set and polling still ends the wait at once.
 */
#include "veUnixProcessMonitor.h"

#include "veLoggerService.h"
#include "veProcess.h"
#include "veWatchDogListener.h"
#include "veWatchDogRequest.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

veUnixProcessMonitor::veUnixProcessMonitor(unsigned int waitTimeoutMs)
    : veProcessMonitor(waitTimeoutMs), m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

veUnixProcessMonitor::~veUnixProcessMonitor()
{
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void veUnixProcessMonitor::stop()
{
    // Goes before the wake, so that the woken loop finds the stop request.
    veProcessMonitor::stop();
    wake();
}

void veUnixProcessMonitor::wake()
{
    const uint64_t one = 1;
    ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
    (void)ignored;
}

void veUnixProcessMonitor::run()
{
    std::vector<pollfd> waits;
    // Forces the first build, so that a monitor without processes still polls the eventfd.
    bool rebuild = true;
    while (!isStopRequested()) {
        {
            std::lock_guard<veCriticalSection> guard(m_lock);
            if (m_changed || rebuild) {
                waits.clear();
                for (const auto& entry : m_watched.entries())
                    waits.push_back({entry.first, POLLIN, 0});
                waits.push_back({m_wakeFd, POLLIN, 0});
                m_changed = false;
                rebuild = false;
            }
        }

        const int ready = ::poll(waits.data(), waits.size(), static_cast<int>(m_waitTimeoutMs));
        if (isStopRequested())
            break;
        if (ready < 0) {
            if (errno != EINTR)
                VE_LOG(VE_LOG_ERROR, "WaitForMultipleObjects in Monitor failed (WAIT_FAILED).");
            continue;
        }
        if (ready == 0)
            continue;

        for (pollfd& wait : waits) {
            if (!wait.revents)
                continue;
            if (wait.fd == m_wakeFd) {
                uint64_t count;
                // One read resets the counter to zero, however many wakes have added to it;
                // without it poll() would return at once on every later pass.
                ssize_t ignored = ::read(m_wakeFd, &count, sizeof count);
                (void)ignored;
            } else if (wait.revents & POLLNVAL) {
                // The handle was closed under the monitor: nothing can be
                // learnt about that process any more.
                VE_LOG(VE_LOG_ERROR, "WaitForMultipleObjects in Monitor failed (WAIT_FAILED).");
                forget(wait.fd);
            } else {
                handleExit(wait.fd);
            }
            wait.revents = 0;
        }
        rebuild = true;
    }
}

void veUnixProcessMonitor::handleExit(int handle)
{
    std::lock_guard<veCriticalSection> guard(m_lock);
    veWatchDogRequestAdd* request = nullptr;
    if (!m_watched.find(handle, request))
        return;
    // Leaves the set before the listener is told: the listener then owns the request and may
    // destroy it, so the monitor's destructor must not find it here.
    m_watched.remove(handle);
    m_changed = true;
    // Collects the status now, so that no zombie stays behind and every
    // later question about the process is answered from the cache.
    request->process()->collectExitCode();
    request->listener()->onProcessExit(request);
}

void veUnixProcessMonitor::forget(int handle)
{
    std::lock_guard<veCriticalSection> guard(m_lock);
    m_watched.remove(handle);
    m_changed = true;
}
