/*
 * Watches processes from a single loop that polls their pidfds, the descriptors of their channels
 * and an eventfd that interrupts the wait. Each pass rebuilds the wait list if needed, polls
 * without holding m_lock, takes in channel data, checks requests and only then handles exits. The
 * steps take m_lock separately, so a process can leave m_watched between them; the handlers
 * therefore look its pidfd up again instead of keeping pointers from the list.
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

veUnixProcessMonitor::veUnixProcessMonitor(unsigned int waitTimeoutMs, const veClock& clock)
    : veProcessMonitor(waitTimeoutMs), m_channels(clock), m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

veUnixProcessMonitor::~veUnixProcessMonitor()
{
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

// The wake comes second, so that the loop finds the stop request already made when poll returns.
void veUnixProcessMonitor::stop()
{
    veProcessMonitor::stop();
    wake();
}

void veUnixProcessMonitor::wake()
{
    const uint64_t one = 1;
    // Wakes add up in the eventfd's counter until one read resets it. A write refused because the
    // counter is full does no harm: the descriptor is readable then anyway.
    ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
    (void)ignored;
}

void veUnixProcessMonitor::run()
{
    // Each process's pidfd, then its channel when it has one; `owners`
    // gives, for each wait, the pidfd of its process (-1 for the eventfd).
    std::vector<pollfd> waits;
    // Runs parallel to `waits`: pidfd 7 with channel 9 and eventfd 5 give waits 7, 9, 5 and owners
    // 7, 7, -1.
    std::vector<int> owners;
    bool rebuild = true;
    while (!isStopRequested()) {
        {
            std::lock_guard<veCriticalSection> guard(m_lock);
            if (m_changed || rebuild) {
                waits.clear();
                owners.clear();
                for (const auto& entry : m_watched.entries()) {
                    waits.push_back({entry.first, POLLIN, 0});
                    owners.push_back(entry.first);
                    if (const veConnectionRef& connection = entry.second->process()->connection()) {
                        if (connection->channel().fd() >= 0) {
                            waits.push_back({connection->channel().fd(), POLLIN, 0});
                            owners.push_back(entry.first);
                        }
                    }
                }
                // poll passes over a negative descriptor, so without an eventfd the loop notices a
                // stop only when another event or the timeout ends the wait.
                waits.push_back({m_wakeFd, POLLIN, 0});
                owners.push_back(-1);
                m_changed = false;
                rebuild = false;
            }
        }

        const int ready = ::poll(waits.data(), waits.size(), static_cast<int>(m_waitTimeoutMs));
        if (isStopRequested())
            break;
        if (ready < 0 && errno != EINTR)
            VE_LOG(VE_LOG_ERROR, "WaitForMultipleObjects in Monitor failed (WAIT_FAILED).");

        // What the processes sent is taken in before their ends are: an
        // answer that came just before a process ended still counts.
        for (size_t i = 0; ready > 0 && i < waits.size(); ++i) {
            // A channel's entry is the one whose descriptor differs from its owner; a pidfd is its
            // own owner.
            if (waits[i].revents && owners[i] >= 0 && waits[i].fd != owners[i]) {
                if (!serviceChannel(owners[i]))
                    rebuild = true;
                // Cleared so that the loop below does not take the channel's descriptor for a
                // pidfd and pass it to handleExit().
                waits[i].revents = 0;
            }
        }
        // Runs after timeouts and interrupted waits too, so requests are checked even when no
        // descriptor has anything to report.
        checkRequests();
        if (ready <= 0)
            continue;

        for (pollfd& wait : waits) {
            if (!wait.revents)
                continue;
            if (wait.fd == m_wakeFd) {
                uint64_t count;
                // Resets the counter to zero; left unread, it would make every later poll return
                // at once.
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

bool veUnixProcessMonitor::serviceChannel(int handle)
{
    std::lock_guard<veCriticalSection> guard(m_lock);
    veWatchDogRequestAdd* request = nullptr;
    if (!m_watched.find(handle, request))
        return false;
    vePHPProcess* process = request->process();
    const veConnectionRef& connection = process->connection();
    return connection && m_channels.receive(*connection, process->pid());
}

void veUnixProcessMonitor::checkRequests()
{
    std::lock_guard<veCriticalSection> guard(m_lock);
    for (const auto& entry : m_watched.entries()) {
        vePHPProcess* process = entry.second->process();
        if (const veConnectionRef& connection = process->connection())
            m_channels.check(*connection, process->pid());
    }
}

void veUnixProcessMonitor::handleExit(int handle)
{
    std::lock_guard<veCriticalSection> guard(m_lock);
    veWatchDogRequestAdd* request = nullptr;
    if (!m_watched.find(handle, request))
        return;
    // `request` was fetched before the removal because the steps below still need it.
    m_watched.remove(handle);
    m_changed = true;
    if (const veConnectionRef& connection = request->process()->connection())
        m_channels.processEnded(*connection, request->process()->pid());
    // Collects the status now, so that no zombie stays behind and every
    // later question about the process is answered from the cache.
    request->process()->collectExitCode();
    // Called last, with m_lock still held, when the channel has been told of the end and the exit
    // code collected.
    request->listener()->onProcessExit(request);
}

// Unlike handleExit(), this neither collects an exit code nor calls the listener.
void veUnixProcessMonitor::forget(int handle)
{
    std::lock_guard<veCriticalSection> guard(m_lock);
    m_watched.remove(handle);
    m_changed = true;
}
