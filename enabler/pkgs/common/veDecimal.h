#pragma once

#include <cstddef>
#include <string_view>

// Which bytes may precede the number.
enum class veLeadingBlanks
{
    C,          // those of C isspace: " \t\n\v\f\r"
    SpaceOrTab, // ' ' and '\t' only, as in a header value or a status line
};

// The decimal number at the start of `text`, read as C `atoi` reads it:
// blanks, an optional sign, then the decimal digits up to the first other
// byte; anything after them is ignored and no digits read as 0. Unlike
// `atoi` it never overflows: the value is clamped to [lowest, highest], so
// a caller wanting no negative values passes 0 as `lowest`.
// REQUIRES: lowest <= 0 <= highest.
constexpr long long veLeadingDecimal(std::string_view text, long long lowest, long long highest,
                                     veLeadingBlanks blanks = veLeadingBlanks::C)
{
    auto isBlank = [blanks](char c) {
        if (c == ' ' || c == '\t')
            return true;
        return blanks == veLeadingBlanks::C && (c == '\n' || c == '\v' || c == '\f' || c == '\r');
    };
    size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';

    // The magnitude is checked against the bound of its sign before it
    // grows past it, so that even the most negative value is reached
    // without overflow.
    const unsigned long long limit = negative ? 0ull - static_cast<unsigned long long>(lowest)
                                              : static_cast<unsigned long long>(highest);
    unsigned long long magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (limit < digit || magnitude > (limit - digit) / 10)
            return negative ? lowest : highest;
        magnitude = magnitude * 10 + digit;
    }
    return negative ? static_cast<long long>(0ull - magnitude) : static_cast<long long>(magnitude);
}
