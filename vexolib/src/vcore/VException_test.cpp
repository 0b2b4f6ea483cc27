/*
 * Checks the text, file and line that exceptions carry for the different ways of building them. A
 * table pairs a builder with the expected text, and a second test throws an exception and reads it
 * back through the standard base class.
 */
#include "VException.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

struct Case
{
    const char* label;
    // Builds the exception inside the loop, so that a failure is reported under the case's label.
    std::function<VException()> build;
    const char* expected;
};

TEST(VException, WhatTextForEveryConstructor)
{
    const VException plain("disk full");
    const VException located("disk full", "store.cpp", 12);
    // Its text already holds a chain: its own location, then the message, then the located cause.
    // Chaining it once more gives three levels, each with its location in front.
    const VException twice(located, "cannot save", "saver.cpp", 7);

    const Case cases[] = {
        {"C string", [] { return VException("bad value"); }, "bad value"},
        {"QString", [] { return VException(QStringLiteral("bad value")); }, "bad value"},
        {"file and line", [] { return VException("bad value", "reader", 42); }, "reader:42 bad value"},
        {"QString, file and line",
         [] { return VException(QStringLiteral("bad value"), "reader", 42); }, "reader:42 bad value"},
        {"file but line 0", [] { return VException("bad value", "reader", 0); }, "bad value"},
        {"chained", [&] { return VException(plain, "cannot save"); },
         "chained exception: cannot save, caused by: disk full"},
        {"chained QString", [&] { return VException(plain, QStringLiteral("cannot save")); },
         "chained exception: cannot save, caused by: disk full"},
        {"chained, cause located", [&] { return VException(located, "cannot save"); },
         "chained exception: cannot save, caused by: store.cpp:12 disk full"},
        {"chained twice, both located",
         [&] { return VException(twice, QStringLiteral("request failed"), "handler.cpp", 3); },
         "handler.cpp:3 chained exception: request failed, caused by: saver.cpp:7 chained "
         "exception: cannot save, caused by: store.cpp:12 disk full"},
        {"copy", [&] { return VException(located); }, "store.cpp:12 disk full"},
        {"UTF-8", [] { return VException(QStringLiteral("caf\u00e9")); }, "caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const VException e = c.build();
        EXPECT_STREQ(e.what(), c.expected);
        // The prefix is added once, however often what() is asked.
        EXPECT_STREQ(e.what(), c.expected);
    }
}

TEST(VException, KeepsFileAndLineAndIsCaughtAsStdException)
{
    try {
        throw VException("bad value", "reader", 42);
    } catch (const std::exception& e) {
        const auto* v = dynamic_cast<const VException*>(&e);
        // Stops the test before the pointer is used if the thrown type was not kept.
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v->getFile(), "reader");
        EXPECT_EQ(v->getLine(), 42u);
        EXPECT_STREQ(e.what(), "reader:42 bad value");
    }
    const VException noLocation("x");
    EXPECT_EQ(noLocation.getFile(), nullptr);
    EXPECT_EQ(noLocation.getLine(), 0u);
}

} // namespace
