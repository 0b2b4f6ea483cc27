#pragma once

// Test aid: FastCGI records as a PHP process would send them.

#include "veFastCgiRecord.h"

#include <QByteArray>

#include <cstdint>

inline QByteArray veTestRecord(uint8_t type, const QByteArray& content, uint8_t padding = 0, uint16_t requestId = 1)
{
    char header[veFastCgiRecord::HeaderLength];
    veFastCgiRecord::writeHeader(header, type, requestId, static_cast<uint16_t>(content.size()), padding);
    return QByteArray(header, sizeof header) + content + QByteArray(padding, '\0');
}

inline QByteArray veTestEndRequest()
{
    return veTestRecord(veFastCgiRecord::EndRequest, QByteArray(8, '\0'));
}
