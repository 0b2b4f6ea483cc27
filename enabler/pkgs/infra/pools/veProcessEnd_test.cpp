// What the log says of a PHP process's end.
#include "veLoggerService.h"
#include "veProcessEnd.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Runs a table of exit codes and flags through veDescribeProcessEnd and compares level and whole
// text, so rewording a message there means changing its row here.
struct EndCase
{
    int exitCode;
    bool askedToEnd;
    bool lastRequestServed;
    int level;
    const char* text;
};

TEST(veProcessEndTest, ErrorOnlyForFailures)
{
    // 255 lies beyond the signal range, which ends below 128 + NSIG, so it counts as an exit
    // status. The SIGSEGV row sets lastRequestServed because a death by signal stays an error even
    // after the last request.
    const EndCase cases[] = {
        {0, false, false, VE_LOG_INFO, "has exited with status 0."},
        {0, true, false, VE_LOG_INFO, "has exited with status 0 after it was asked to end."},
        {255, true, false, VE_LOG_INFO, "has exited with status 255 after it was asked to end."},
        {255, false, true, VE_LOG_INFO, "has exited with status 255 after its last request."},
        {255, false, false, VE_LOG_ERROR, "has exited with status 255 by itself."},
        {128 + SIGKILL, true, false, VE_LOG_INFO, "was killed by SIGKILL after it was asked to end."},
        {128 + SIGKILL, false, false, VE_LOG_ERROR, "was killed by SIGKILL."},
        {128 + SIGSEGV, false, true, VE_LOG_ERROR, "was killed by SIGSEGV."},
        {128 + SIGTERM, false, false, VE_LOG_WARNING, "was killed by SIGTERM from outside the server."},
    };
    for (const EndCase& c : cases) {
        // All rows share the expectations below; the trace tells which one failed.
        SCOPED_TRACE(c.text);
        const veProcessEnd end = veDescribeProcessEnd(c.exitCode, c.askedToEnd, c.lastRequestServed);
        EXPECT_EQ(end.level, c.level);
        EXPECT_EQ(end.text, QByteArray(c.text));
    }
}

} // namespace
