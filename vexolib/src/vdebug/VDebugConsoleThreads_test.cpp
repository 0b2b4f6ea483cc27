/*
 * Lets four threads call one console at the same moment and checks, from the captured standard
 * output, that their answers stay whole and their numbers distinct.
 */
#include "DebugConsoleTool.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Calls running on several threads at once, as "thread:" commands do, each
// get a number of their own: none is lost or given twice.
TEST(VDebugConsoleThreads, ConcurrentCallsNumberTheirValuesOnce)
{
    DebugConsoleTool console;
    constexpr int kThreads = 4;
    constexpr int kCalls = 50;
    // Capture starts before the first thread and is read only after every join, so no answer
    // escapes it.
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            VDebugConsole::MethodInput input;
            input.name = "counter";
            input.mode = VDebugConsole::MethodInput::CallRepeatedly;
            input.repeatCount = kCalls;
            console.invokeMethod(input);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const QString output = QString::fromStdString(testing::internal::GetCapturedStdout());

    // Sets swallow duplicates, so a size of 4 * 50 = 200 proves that all 200 answers differ.
    QSet<int> numbers;
    QSet<int> values;
    const QRegularExpression line(QStringLiteral("^\\$(\\d+) = \\(int\\) (\\d+)$"));
    for (const QString& text : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = line.match(text);
        // Two answers mixed into one line would fail to match here.
        ASSERT_TRUE(match.hasMatch()) << text.toStdString();
        numbers.insert(match.captured(1).toInt());
        values.insert(match.captured(2).toInt());
    }
    EXPECT_EQ(numbers.size(), kThreads * kCalls);
    EXPECT_EQ(values.size(), kThreads * kCalls);
    // Numbers must fill 0 to 199 without a gap; the counter's values need only be distinct.
    for (int n = 0; n < kThreads * kCalls; ++n)
        EXPECT_TRUE(numbers.contains(n)) << n;
}

} // namespace
