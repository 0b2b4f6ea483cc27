#pragma once

#include <cstdint>

// Milliseconds of the monotonic clock, truncated to 32 bits: wraps about
// every 49.7 days. Compare two ticks by their signed difference.
uint32_t veTickCount();
