#include "veDecimal.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

struct DecimalCase
{
    std::string text; // std::string, so that a case may hold a NUL byte
    long long lowest;
    long long highest;
    veLeadingBlanks blanks;
    long long value;
};

constexpr auto C = veLeadingBlanks::C;
constexpr auto SpaceOrTab = veLeadingBlanks::SpaceOrTab;

TEST(veDecimalTest, ReadsLikeAtoiAndSaturates)
{
    using namespace std::string_literals;
    const DecimalCase cases[] = {
        // Plain numbers, signs and leading zeros.
        {"42", INT_MIN, INT_MAX, C, 42},
        {"+7", INT_MIN, INT_MAX, C, 7},
        {"-3", INT_MIN, INT_MAX, C, -3},
        {"-0", INT_MIN, INT_MAX, C, 0},
        {"007", INT_MIN, INT_MAX, C, 7},
        {"0x10", INT_MIN, INT_MAX, C, 0},
        // No digits.
        {"", INT_MIN, INT_MAX, C, 0},
        {"-", INT_MIN, INT_MAX, C, 0},
        {"+-1", INT_MIN, INT_MAX, C, 0},
        {"x2", INT_MIN, INT_MAX, C, 0},
        // Trailing bytes end the number, a NUL byte among them.
        {"2x", INT_MIN, INT_MAX, C, 2},
        {"12 34", INT_MIN, INT_MAX, C, 12},
        {"5\0" "9"s, INT_MIN, INT_MAX, C, 5},
        // Blanks before it: the C set, or only spaces and tabs.
        {" \t\n\v\f\r8", INT_MIN, INT_MAX, C, 8},
        {" \t8", INT_MIN, INT_MAX, SpaceOrTab, 8},
        {"\r8", INT_MIN, INT_MAX, SpaceOrTab, 0},
        {"\n8", INT_MIN, INT_MAX, SpaceOrTab, 0},
        {"- 8", INT_MIN, INT_MAX, C, 0},
        // The bounds themselves, one past them, and far past them.
        {"2147483647", INT_MIN, INT_MAX, C, INT_MAX},
        {"2147483648", INT_MIN, INT_MAX, C, INT_MAX},
        {"-2147483648", INT_MIN, INT_MAX, C, INT_MIN},
        {"-2147483649", INT_MIN, INT_MAX, C, INT_MIN},
        {"99999999999999999999999999", INT_MIN, INT_MAX, C, INT_MAX},
        {"-99999999999999999999999999", -INT_MAX, INT_MAX, C, -INT_MAX},
        {"9223372036854775807", LLONG_MIN, LLONG_MAX, C, LLONG_MAX},
        {"9223372036854775808", LLONG_MIN, LLONG_MAX, C, LLONG_MAX},
        {"9223372036854775800", 0, LLONG_MAX, C, 9223372036854775800LL},
        {"-9223372036854775808", LLONG_MIN, LLONG_MAX, C, LLONG_MIN},
        {"-9223372036854775809", LLONG_MIN, LLONG_MAX, C, LLONG_MIN},
        // A lowest bound of 0 turns every negative value into 0.
        {"-5", 0, LLONG_MAX, C, 0},
        {"-0", 0, LLONG_MAX, C, 0},
        {"-99999999999999999999", 0, LLONG_MAX, C, 0},
        // Narrow bounds.
        {"600", -599, 599, C, 599},
        {"-600", -599, 599, C, -599},
        {"599", -599, 599, C, 599},
    };
    for (const DecimalCase& c : cases)
        EXPECT_EQ(veLeadingDecimal(c.text, c.lowest, c.highest, c.blanks), c.value) << '"' << c.text << '"';
}

// Usable where a constant is needed.
static_assert(veLeadingDecimal("-12ab", INT_MIN, INT_MAX) == -12);

} // namespace
