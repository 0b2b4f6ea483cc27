#pragma once

#include <cstdint>

// The millisecond tick a request measures its deadlines with: the monotonic
// clock truncated to 32 bits, so it wraps about every 49.7 days. Tests derive
// from it to set the time. Thread-safe.
class veTickClock
{
public:
    virtual ~veTickClock() = default;

    virtual uint32_t now() const;

    // The clock every request uses unless it is given another.
    static veTickClock& system();

    // Milliseconds from `now` until `deadline`, taken as a signed difference
    // so that a wrap of the tick between the two does not matter; 0 once the
    // deadline has passed.
    static unsigned int remaining(uint32_t deadline, uint32_t now)
    {
        const int32_t left = static_cast<int32_t>(deadline - now);
        return left > 0 ? static_cast<unsigned int>(left) : 0u;
    }
};
