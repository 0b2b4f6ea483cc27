/*
 * Formats a message and picks its destination by thread: the engine's reporter on the thread
 * noteEngineThread() marked, standard error anywhere else.
 */
#include "EngineErrors.h"

#include "PhpEngine.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <pthread.h>

namespace vem {

namespace {
std::atomic<bool> engineThreadKnown{false};
pthread_t engineThread;
} // namespace

void noteEngineThread()
{
    engineThread = pthread_self();
    // Released after the id is written, so that a thread which reads true with acquire also reads
    // the finished id.
    engineThreadKnown.store(true, std::memory_order_release);
}

void engineError(int type, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // A longer message is cut to 2047 bytes and its terminator.
    char text[2048];
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (engineThreadKnown.load(std::memory_order_acquire) && pthread_equal(engineThread, pthread_self()))
        zend_error(type, "%s", text);
    else
        std::fprintf(stderr, "%s\n", text);
}

} // namespace vem
