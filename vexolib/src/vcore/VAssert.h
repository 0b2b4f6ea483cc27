#pragma once

#include "VDebug.h"
#include "VexoLibExport.h"

#include <QList>

// Called by VAssert::handleFailedAssertion(); registered handlers are not
// owned by VAssert and must outlive their registration.
class VEXOLIB_EXPORT VAssertionFailedHandler
{
public:
    virtual void assertionFailed() = 0;
    virtual ~VAssertionFailedHandler();
};

// Process-wide assertion settings and handlers. All members are thread-safe.
class VEXOLIB_EXPORT VAssert
{
public:
    static void registerAssertionFailedHandler(VAssertionFailedHandler* handler);
    // Calls every registered handler in registration order.
    static void handleFailedAssertion();

    static void setWaitForDebugger(bool wait);
    static bool shouldWaitForDebugger();
};

// Writes the assertion report on `stream` (a SYSTEM line "[ file : line ]
// expression", then `message` as a second line when not null) and ends the
// process with abort(), so the system's crash handling (core dump) follows.
[[noreturn]] VEXOLIB_EXPORT void vAssertFailed(const char* file, int line, const char* expression,
                                               const char* message, VDebug::StreamId stream);

// Checks `cond` inline and reports on standard error when it is false. Always
// compiled in, whatever the build type.
#define V_ASSERT_MSG(cond, message)                                                       \
    do {                                                                                  \
        if (!(cond))                                                                      \
            vAssertFailed(__FILE__, __LINE__, "(" #cond ")", (message), VDebug::STDERR); \
    } while (0)
#define V_ASSERT(cond) V_ASSERT_MSG(cond, nullptr)
