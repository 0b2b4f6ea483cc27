/*
 * Reads the number at the start of a setting's text and ignores whatever follows it. veAtoi hands
 * the text to veLeadingDecimal with the limits of int; veStrtoul makes one pass of its own over
 * the bytes: white space, sign, base prefix, digits.
 */
#include "veConfigNumbers.h"

#include "veDecimal.h"

#include <climits>

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // Above every base in use, so the one test `digitValue(c) < base` rejects non-digits too.
    return 99;
}

} // namespace

int veAtoi(const QByteArray& text)
{
    return int(veLeadingDecimal({text.constData(), size_t(text.size())}, INT_MIN, INT_MAX));
}

veUnsignedValue veStrtoul(const QByteArray& text)
{
    veUnsignedValue result;
    const char* p = text.constData();
    const char* end = p + text.size();
    while (p < end && isSpace(*p))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';

    int base = 10;
    if (p < end && *p == '0') {
        if (p + 1 < end && (p[1] == 'x' || p[1] == 'X')) {
            // "0x" without a hexadecimal digit after it is no number at all.
            if (p + 2 >= end || digitValue(p[2]) >= 16)
                return result;
            base = 16;
            p += 2;
        } else {
            base = 8;
        }
    }

    std::uint64_t value = 0;
    for (; p < end && digitValue(*p) < base; ++p) {
        // No wrap in 64 bits: value is at most UINT32_MAX here and base at most 16.
        value = value * base + digitValue(*p);
        if (value > UINT32_MAX) {
            result.overflow = true;
            value = UINT32_MAX;
            // Consume the remaining digits without growing further.
            while (p + 1 < end && digitValue(p[1]) < base)
                ++p;
        }
    }

    std::uint32_t value32 = static_cast<std::uint32_t>(value);
    // Unsigned wrap-around: "-1" gives 0xFFFFFFFF, and a saturated "-4294967296" gives 1.
    if (negative)
        value32 = 0u - value32;
    result.value = value32;
    return result;
}
