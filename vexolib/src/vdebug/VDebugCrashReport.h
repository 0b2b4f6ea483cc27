#pragma once

#include "VDebug.h"

#include <cstddef>

// Library-internal: writes `text` as one ERROR line of stream `id`, header
// included, from a signal handler: no allocation, no lock, one write(2).
// `utcOffsetSeconds` stands in for the local time zone, which cannot be read
// there. Answers false when the stream has no file.
bool vDebugWriteCrashReport(VDebug::StreamId id, long utcOffsetSeconds, const char* text, size_t length);
