/*
 * Encodes the parts of FastCGI records into memory that the caller provides. The caller must make
 * enough room at `out` beforehand, from the length constants or from pairLength(), whose result
 * has to agree byte for byte with what writePair() writes.
 */
#include "veFastCgiRecord.h"

#include <cstring>

namespace {

size_t lengthFieldSize(size_t length)
{
    return length < 128 ? 1 : 4;
}

char* writeLength(char* out, size_t length)
{
    // Up to 127 the length is a single byte. From 128 on it takes four, with the top bit set as
    // the mark: 300 becomes 80 00 01 2C in hex.
    if (length < 128) {
        *out++ = static_cast<char>(length);
        return out;
    }
    *out++ = static_cast<char>(((length >> 24) & 0x7F) | 0x80);
    *out++ = static_cast<char>((length >> 16) & 0xFF);
    *out++ = static_cast<char>((length >> 8) & 0xFF);
    *out++ = static_cast<char>(length & 0xFF);
    return out;
}

} // namespace

uint8_t veFastCgiRecord::paddingFor(size_t contentLength)
{
    if (contentLength > MaxPaddedContentLength)
        return 0;
    // The outer remainder turns 8 into 0 for lengths that are already aligned: 13 gives 3, 16
    // gives 0.
    return static_cast<uint8_t>((8 - contentLength % 8) % 8);
}

void veFastCgiRecord::writeHeader(char* out, uint8_t type, uint16_t requestId, uint16_t contentLength, uint8_t padding)
{
    out[0] = static_cast<char>(Version);
    out[1] = static_cast<char>(type);
    out[2] = static_cast<char>(requestId >> 8);
    out[3] = static_cast<char>(requestId & 0xFF);
    out[4] = static_cast<char>(contentLength >> 8);
    out[5] = static_cast<char>(contentLength & 0xFF);
    out[6] = static_cast<char>(padding);
    out[7] = 0;
}

void veFastCgiRecord::writeBeginRequest(char* out, uint8_t flags)
{
    writeHeader(out, BeginRequest, BeginRequestId, 8, 0);
    char* body = out + HeaderLength;
    std::memset(body, 0, 8);
    body[0] = static_cast<char>(ResponderRole >> 8);
    body[1] = static_cast<char>(ResponderRole & 0xFF);
    body[2] = static_cast<char>(flags);
}

size_t veFastCgiRecord::pairLength(size_t nameLength, size_t valueLength)
{
    return lengthFieldSize(nameLength) + lengthFieldSize(valueLength) + nameLength + valueLength;
}

char* veFastCgiRecord::writePair(char* out, const char* name, size_t nameLength, const char* value,
                                 size_t valueLength)
{
    out = writeLength(out, nameLength);
    out = writeLength(out, valueLength);
    std::memcpy(out, name, nameLength);
    out += nameLength;
    // memcpy must not be given a null pointer, even for zero bytes.
    if (valueLength > 0)
        std::memcpy(out, value, valueLength);
    return out + valueLength;
}
