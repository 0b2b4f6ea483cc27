#pragma once

#include <QByteArray>

#include <cstring>

// Values that tell a whole value from a torn one: insert number i writes i,
// then ~i, then (i % 13) + 1 bytes of (i & 0xff). Shared by the tests and
// their helper process.
inline QByteArray loopValue(quint32 i)
{
    QByteArray value(8, '\0');
    std::memcpy(value.data(), &i, 4);
    const quint32 inverse = ~i;
    std::memcpy(value.data() + 4, &inverse, 4);
    value.append(QByteArray(static_cast<int>(i % 13) + 1, static_cast<char>(i & 0xff)));
    return value;
}

// The insert number of a whole value, or 0 for a torn or foreign one.
inline quint32 loopValueNumber(const char* data, int length)
{
    if (length < 9)
        return 0;
    quint32 i = 0;
    quint32 inverse = 0;
    std::memcpy(&i, data, 4);
    std::memcpy(&inverse, data + 4, 4);
    if (inverse != ~i || length != 8 + static_cast<int>(i % 13) + 1)
        return 0;
    for (int k = 8; k < length; ++k) {
        if (data[k] != static_cast<char>(i & 0xff))
            return 0;
    }
    return i;
}
