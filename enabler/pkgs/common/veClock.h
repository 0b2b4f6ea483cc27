#pragma once

#include <QDateTime>

#include <cstdint>

// The enabler's one source of time, injected wherever something is timed so
// that tests can set it. Durations and deadlines come from the monotonic
// reading, which never goes back; the wall-clock time only where a log or a
// report prints it. Implementations are thread-safe.
//
// A component that blocks (a queue's wait, a socket's poll) takes its
// deadline from the clock and sleeps in real time at most the time left by
// it, looking at the clock again when it wakes.
class veClock
{
public:
    virtual ~veClock() = default;

    // Microseconds of the monotonic clock, from an arbitrary origin.
    virtual int64_t monotonicUs() const = 0;
    // The local date and time, for printing only.
    virtual QDateTime wallNow() const = 0;

    int64_t monotonicMs() const { return monotonicUs() / 1000; }
    // The monotonic milliseconds truncated to 32 bits: they wrap about every
    // 49.7 days, so two ticks are compared by their signed difference.
    uint32_t tickMs() const { return static_cast<uint32_t>(monotonicMs()); }

    // Milliseconds from the tick `now` until the tick `deadline`, taken as a
    // signed difference so that a wrap between the two does not matter; 0
    // once the deadline has passed.
    static unsigned int remainingMs(uint32_t deadline, uint32_t now)
    {
        const int32_t left = static_cast<int32_t>(deadline - now);
        return left > 0 ? static_cast<unsigned int>(left) : 0u;
    }
};

// The system's clocks: the steady clock (CLOCK_MONOTONIC) and the local time
// of day.
class veSystemClock : public veClock
{
public:
    int64_t monotonicUs() const override;
    QDateTime wallNow() const override;

    // One for the whole process, for whoever is not given another.
    static veSystemClock& shared();
};
