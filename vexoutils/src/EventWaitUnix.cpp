#include "EventWait.h"

#include "VNamedEvent.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <poll.h>

namespace vexoutils {

namespace {

constexpr int sliceMs = 100;

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Polls `fds` for at most `timeoutMs`: true, with `outcome` set, when one
// turned readable or hung up, or the poll failed.
bool pollDescriptors(std::vector<pollfd>& fds, int timeoutMs, WaitOutcome& outcome)
{
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0 && errno != EINTR) {
        outcome.kind = WaitOutcome::Failed;
        outcome.error = QString::fromLocal8Bit(std::strerror(errno));
        return true;
    }
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
            outcome.kind = WaitOutcome::DescriptorReady;
            outcome.index = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

// The event has no descriptor: one side blocks for a slice of at most
// sliceMs and the other is only looked at between slices.
enum class Blocking { OnEvent, OnDescriptors };

WaitOutcome waitInSlices(VNamedEvent* event, std::initializer_list<int> descriptors, int timeoutMs, Blocking blocking)
{
    std::vector<pollfd> fds;
    for (int fd : descriptors)
        fds.push_back(pollfd{fd, POLLIN, 0});
    const long long deadline = nowMs() + std::max(timeoutMs, 0);
    WaitOutcome outcome;
    for (;;) {
        int slice = sliceMs;
        if (timeoutMs >= 0)
            slice = static_cast<int>(std::clamp<long long>(deadline - nowMs(), 0, sliceMs));
        int pollTimeout = slice;
        if (event && blocking == Blocking::OnEvent) {
            const long long started = nowMs();
            if (event->wait(slice)) {
                outcome.kind = WaitOutcome::EventSet;
                return outcome;
            }
            // A wait that gave up long before its time failed.
            if (slice > 0 && nowMs() - started < slice / 2) {
                outcome.kind = WaitOutcome::Failed;
                outcome.error = event->errorString();
                return outcome;
            }
            pollTimeout = 0;
        } else if (event && event->isSet()) {
            outcome.kind = WaitOutcome::EventSet;
            return outcome;
        }
        if (pollDescriptors(fds, pollTimeout, outcome))
            return outcome;
        if (timeoutMs >= 0 && nowMs() >= deadline)
            return outcome;
    }
}

} // namespace

WaitOutcome waitForEventOrDescriptors(VNamedEvent* event, std::initializer_list<int> descriptors, int timeoutMs)
{
    return waitInSlices(event, descriptors, timeoutMs, Blocking::OnEvent);
}

WaitOutcome waitForDescriptorsOrEvent(VNamedEvent* event, std::initializer_list<int> descriptors, int timeoutMs)
{
    return waitInSlices(event, descriptors, timeoutMs, Blocking::OnDescriptors);
}

} // namespace vexoutils
