/*
 * Advances a 32-bit state held per thread, so calls need no lock and wrap around by unsigned
 * arithmetic.
 */
#include "ThreadRandom.h"

#include <ctime>

namespace setupaid {

namespace {

struct Generator
{
    std::uint32_t state = static_cast<std::uint32_t>(std::time(nullptr));
};

thread_local Generator generator;

} // namespace

int ThreadRandom::next()
{
    generator.state = generator.state * 214013u + 2531011u;
    // Seed 1 gives state 2745024, and 2745024 >> 16 is 41, the first value.
    return static_cast<int>((generator.state >> 16) & 0x7fff);
}

void ThreadRandom::seed(std::uint32_t value)
{
    generator.state = value;
}

} // namespace setupaid
