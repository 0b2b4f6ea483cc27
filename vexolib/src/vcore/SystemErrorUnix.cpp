#include "SystemError.h"

#include <cstring>

QString systemErrorText(int errorNumber)
{
    char buffer[256];
    // GNU strerror_r: returns either buffer or a static string.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    return QString::fromLocal8Bit(text);
}
