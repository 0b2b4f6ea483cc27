#pragma once

#include <cstddef>
#include <cstdint>

// The wire format of FastCGI version 1 records, as the web-server side of
// the responder role uses it. Every multi-byte field is big-endian.
//
//   header (8 bytes): version, type, request id (2), content length (2),
//                     padding length, reserved
//   then content length bytes of content and padding length bytes of padding
class veFastCgiRecord
{
public:
    enum Type : uint8_t {
        BeginRequest = 1,
        EndRequest = 3,
        Params = 4,
        Stdin = 5,
        Stdout = 6,
        Stderr = 7,
    };

    static constexpr uint8_t Version = 1;
    static constexpr size_t HeaderLength = 8;
    static constexpr size_t MaxContentLength = 65535;
    // The longest content that can still be padded to a multiple of 8
    // without the record passing MaxContentLength.
    static constexpr size_t MaxPaddedContentLength = 65528;
    static constexpr size_t MaxPaddingLength = 255;
    static constexpr uint16_t ResponderRole = 1;
    // The request id of the begin-request record.
    static constexpr uint16_t BeginRequestId = 7;
    static constexpr size_t BeginRequestLength = HeaderLength + 8;

    // Padding that brings `contentLength` to a multiple of 8; none for
    // content above MaxPaddedContentLength, whose padded size would not fit.
    static uint8_t paddingFor(size_t contentLength);

    static void writeHeader(char* out, uint8_t type, uint16_t requestId, uint16_t contentLength, uint8_t padding);
    // Begin-request record for the responder role, connection not kept.
    // FCGI_KEEP_CONN: the process keeps the connection open after the
    // request, for the next one.
    static constexpr uint8_t KeepConnection = 1;
    static void writeBeginRequest(char* out, uint8_t flags = 0);

    // Size of one encoded name-value pair: each length takes one byte below
    // 128, four bytes from 128 on.
    static size_t pairLength(size_t nameLength, size_t valueLength);
    // Encodes one pair at `out` and returns the end of what it wrote. The
    // lengths must be below 2^31.
    static char* writePair(char* out, const char* name, size_t nameLength, const char* value, size_t valueLength);
};
