#pragma once

// Reports through the engine's error reporter, which may only run on the
// engine's own thread: from any other thread the engine would write into a
// running request and corrupt its memory. Such reports go to standard error.
namespace vem {

// Marks the calling thread as the engine's; called from the start-up hook.
void noteEngineThread();

// The engine's error reporter with a printf format, on the engine's
// thread; standard error elsewhere (or before noteEngineThread()).
void engineError(int type, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace vem
