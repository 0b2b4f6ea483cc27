/*
 * Checks the report and abort of a failed assertion, and the order in which handlers run.
 */
#include "VAssert.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(VAssertDeathTest, ReportWritesExpressionAndMessageThenAborts)
{
    // Runs the death-test child as a fresh start of the test program instead of a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int one = 1;
    EXPECT_DEATH(V_ASSERT_MSG(one == 2, "one is not two"),
                 "\\[[^\n]* SYSTEM\\] \\[ [^\n]*VAssert_test.cpp : [0-9]+ \\] \\(one == 2\\) \n"
                 "\\[[^\n]* SYSTEM\\] one is not two \n");
    EXPECT_DEATH(V_ASSERT(one == 3), "\\(one == 3\\) \n$");
}

TEST(VAssert, HandlersRunInRegistrationOrder)
{
    struct Recorder : VAssertionFailedHandler
    {
        Recorder(std::vector<int>& calls, int id) : calls(calls), id(id) {}
        void assertionFailed() override { calls.push_back(id); }
        std::vector<int>& calls;
        int id;
    };
    // VAssert keeps the handler pointers for the rest of the process, so the recorders are not
    // deleted and the list they write to is static.
    static std::vector<int> calls;
    static Recorder* first = nullptr;
    static Recorder* second = nullptr;
    first = new Recorder(calls, 1);
    second = new Recorder(calls, 2);
    VAssert::registerAssertionFailedHandler(first);
    VAssert::registerAssertionFailedHandler(second);
    VAssert::handleFailedAssertion();
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    VAssert::setWaitForDebugger(true);
    EXPECT_TRUE(VAssert::shouldWaitForDebugger());
    VAssert::setWaitForDebugger(false);
}

} // namespace
