#pragma once

#include <QByteArray>

#include <cstdint>

// Number conversions of the configuration file. They keep the results the
// file format has always had on 32-bit C libraries, whatever the width of
// `long` on this platform.

// C `atoi`: optional white space and sign, then leading decimal digits; 0
// when there are none. Values beyond the range of int are clamped to it.
int veAtoi(const QByteArray& text);

struct veUnsignedValue
{
    std::uint32_t value = 0;
    bool overflow = false; // the digits did not fit in 32 bits
};

// C `strtoul` with base 0 and a 32-bit unsigned long: "0x"/"0X" selects
// hexadecimal, a leading 0 octal, anything else decimal; 0 when there are
// no digits. A value beyond 32 bits saturates at 0xFFFFFFFF and sets
// `overflow`; a leading "-" then negates the result modulo 2^32.
veUnsignedValue veStrtoul(const QByteArray& text);
