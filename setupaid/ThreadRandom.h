#pragma once

#include <cstdint>

namespace setupaid {

// A pseudo-random generator per thread: the linear congruential generator
// of the Windows C runtime's rand() (state * 214013 + 2531011, values
// 0..32767), so installers get the range they were written for. Each thread
// seeds its own generator with the current time in seconds on its first
// call. Not for secrets: the sequence follows from a guessable seed.
class ThreadRandom
{
public:
    static int next();
    // Reseeds the calling thread's generator.
    static void seed(std::uint32_t value);
};

} // namespace setupaid
