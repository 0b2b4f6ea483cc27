/*
 * Checks digit formatting and cut-off in a fixed buffer, then compares the epoch-to-date
 * arithmetic with gmtime_r field by field.
 */
#include "VSignalSafeText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <string>

namespace {

TEST(VSignalSafeText, NumbersAndTruncation)
{
    char buffer[64];
    VSignalSafeText text(buffer, sizeof buffer);
    // INT64_MIN has no positive int64_t counterpart, so appendDecimal negates in uint64_t, where 0
    // - 2^63 gives 9223372036854775808.
    text.appendDecimal(INT64_MIN).append(' ').appendDecimal(0).append(' ').appendDecimal(-7);
    text.append(' ').appendUnsigned(0xbeef, 16, 8).append(' ').appendUnsigned(UINT64_MAX, 16, 1);
    EXPECT_STREQ(buffer, "-9223372036854775808 0 -7 0000beef ffffffffffffffff");

    char small[6];
    VSignalSafeText cut(small, sizeof small);
    // Six bytes hold five characters and the NUL, so "fgh" and the later 42 are dropped and
    // length() stays 5.
    cut.append("abcdefgh").appendDecimal(42);
    EXPECT_STREQ(small, "abcde");
    EXPECT_EQ(cut.length(), 5u);
}

// The calendar arithmetic against the C library's, across leap years,
// century rules and dates before the epoch.
TEST(VSignalSafeDateTime, AgreesWithGmtime)
{
    // For -1, division gives day 0 and remainder -1, which the code turns into day -1 and second
    // 86399: 1969-12-31 23:59:59.
    const int64_t seconds[] = {0, -1, 951782400 /* 2000-02-29 */, 4107542399 /* 2100-02-28T23:59:59 */,
                               4107542400, 1798761599, -2208988800 /* 1900-01-01 */, 253402300799};
    for (int64_t s : seconds) {
        SCOPED_TRACE(s);
        const time_t t = time_t(s);
        struct tm expected{};
        ASSERT_TRUE(gmtime_r(&t, &expected));
        const VSignalSafeDateTime got = VSignalSafeDateTime::fromEpoch(s, 123);
        EXPECT_EQ(got.year, expected.tm_year + 1900);
        EXPECT_EQ(got.month, expected.tm_mon + 1);
        EXPECT_EQ(got.day, expected.tm_mday);
        EXPECT_EQ(got.hour, expected.tm_hour);
        EXPECT_EQ(got.minute, expected.tm_min);
        EXPECT_EQ(got.second, expected.tm_sec);
        EXPECT_EQ(got.millisecond, 123);
    }
}

} // namespace
