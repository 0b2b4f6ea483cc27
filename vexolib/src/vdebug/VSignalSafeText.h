#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Library-internal: text built in a fixed buffer with no allocation, no locale
// and no C library formatting, so that a signal handler may use it. Text that
// does not fit is cut off; the buffer always stays NUL-terminated.
class VSignalSafeText
{
public:
    VSignalSafeText(char* buffer, size_t capacity) : _buffer(buffer), _capacity(capacity)
    {
        if (_capacity > 0)
            _buffer[0] = '\0';
    }

    VSignalSafeText& append(const char* text, size_t length)
    {
        for (size_t i = 0; i < length && _length + 1 < _capacity; ++i)
            _buffer[_length++] = text[i];
        if (_capacity > 0)
            _buffer[_length] = '\0';
        return *this;
    }

    VSignalSafeText& append(const char* text)
    {
        size_t length = 0;
        while (text[length] != '\0')
            ++length;
        return append(text, length);
    }

    VSignalSafeText& append(char c) { return append(&c, 1); }

    VSignalSafeText& appendDecimal(int64_t value)
    {
        if (value < 0) {
            append('-');
            return appendUnsigned(uint64_t(0) - uint64_t(value), 10, 1);
        }
        return appendUnsigned(uint64_t(value), 10, 1);
    }

    // Digits of `value` in `base` (10 or 16, lower case), at least `width` of
    // them, zero-padded.
    VSignalSafeText& appendUnsigned(uint64_t value, unsigned base, int width)
    {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0 && count < 24);
        while (count < width && count < 24)
            digits[count++] = '0';
        while (count > 0)
            append(digits[--count]);
        return *this;
    }

    const char* data() const { return _buffer; }
    size_t length() const { return _length; }

private:
    char* _buffer;
    size_t _capacity;
    size_t _length = 0;
};

// A calendar date and time, worked out from seconds since the epoch by
// arithmetic alone (localtime_r may take the time zone lock).
struct VSignalSafeDateTime
{
    int year, month, day, hour, minute, second, millisecond;

    // `utcOffsetSeconds` is the local zone's offset, taken beforehand.
    static VSignalSafeDateTime now(long utcOffsetSeconds)
    {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return fromEpoch(int64_t(ts.tv_sec) + utcOffsetSeconds, int(ts.tv_nsec / 1000000));
    }

    static VSignalSafeDateTime fromEpoch(int64_t seconds, int millisecond)
    {
        VSignalSafeDateTime t{};
        int64_t days = seconds / 86400;
        int64_t rest = seconds % 86400;
        if (rest < 0) {
            rest += 86400;
            --days;
        }
        t.hour = int(rest / 3600);
        t.minute = int(rest / 60 % 60);
        t.second = int(rest % 60);
        t.millisecond = millisecond;
        // Days since 1970-01-01 to a proleptic Gregorian date (eras of 400
        // years starting on 1 March).
        days += 719468;
        const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
        const int64_t dayOfEra = days - era * 146097;
        const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
        t.day = int(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
        t.month = int(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
        t.year = int(yearOfEra + era * 400 + (t.month <= 2 ? 1 : 0));
        return t;
    }
};
