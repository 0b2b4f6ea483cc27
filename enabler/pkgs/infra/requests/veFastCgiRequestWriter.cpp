/*
 * Lays out the web server's side of a FastCGI request as bytes: a begin record, the parameters,
 * then the body. Environment entries are first split into name-value pairs, which are packed into
 * as few Params records as their order allows. Params and Stdin are streams that an empty record
 * ends: appendParams adds its own, while after appendStdin the caller has to add it. The functions
 * share no state; they append to the caller's buffer, except frameStdin, which works in place.
 */
#include "veFastCgiRequestWriter.h"

#include "veFastCgiRecord.h"

#include <algorithm>
#include <cstring>

namespace veFastCgiRequestWriter {

// Keeps the low 16 bits and replaces 0 by 1, since FastCGI reserves id 0 for management records.
// Both 65536 and 65537 therefore give 1.
uint16_t recordRequestId(int requestId)
{
    const auto id = static_cast<uint16_t>(requestId & 0xFFFF);
    return id != 0 ? id : 1;
}

// The pairs point into the environment's own strings, so these must stay alive and unchanged while
// the pairs are used. The array must end with a null pointer.
std::vector<veFastCgiPair> environmentPairs(const char* const* environment)
{
    std::vector<veFastCgiPair> pairs;
    if (!environment)
        return pairs;
    for (const char* const* entry = environment; *entry; ++entry) {
        const char* text = *entry;
        const char* equals = std::strchr(text, '=');
        // An entry without "=" is no pair and is dropped. The first "=" splits, so "A=b=c" gives
        // the value "b=c".
        if (!equals)
            continue;
        const char* value = equals + 1;
        pairs.push_back({text, static_cast<size_t>(equals - text), value, std::strlen(value)});
    }
    return pairs;
}

// A pair is never split over two records. With a 10-byte name the longest value is 65520 bytes: 1
// + 4 + 10 + 65520 = 65535. Checking each length first keeps the sum from overflowing.
bool fitsIntoARecord(const veFastCgiPair& pair)
{
    return pair.nameLength <= veFastCgiRecord::MaxContentLength &&
           pair.valueLength <= veFastCgiRecord::MaxContentLength &&
           veFastCgiRecord::pairLength(pair.nameLength, pair.valueLength) <= veFastCgiRecord::MaxContentLength;
}

void appendBeginRequest(QByteArray& out, uint8_t flags)
{
    char begin[veFastCgiRecord::BeginRequestLength];
    veFastCgiRecord::writeBeginRequest(begin, flags);
    out.append(begin, sizeof begin);
}

// Returns null on success, otherwise the first pair that is too long, as a pointer into `pairs`;
// `out` is then unchanged.
const veFastCgiPair* appendParams(QByteArray& out, uint16_t requestId, const std::vector<veFastCgiPair>& pairs)
{
    // Every pair is checked before anything is appended, so that a request
    // whose parameters cannot all be sent sends none of them.
    for (const veFastCgiPair& pair : pairs)
        if (!fitsIntoARecord(pair))
            return &pair;

    // Records are laid out in place: a header, the pairs that fit, padding.
    qsizetype recordStart = -1;
    size_t total = 0;
    // The header is filled in last, when the content length is known. `recordStart` is an offset,
    // not a pointer, because growing `out` may move its bytes; -1 means no record is open.
    const auto closeRecord = [&] {
        const uint8_t padding = veFastCgiRecord::paddingFor(total);
        veFastCgiRecord::writeHeader(out.data() + recordStart, veFastCgiRecord::Params, requestId,
                                     static_cast<uint16_t>(total), padding);
        out.append(static_cast<qsizetype>(padding), '\0');
        recordStart = -1;
        total = 0;
    };
    for (const veFastCgiPair& pair : pairs) {
        const size_t length = veFastCgiRecord::pairLength(pair.nameLength, pair.valueLength);
        // With 65000 bytes in the record, a pair of 600 would make 65600, so it starts a new one.
        if (recordStart >= 0 && total + length > veFastCgiRecord::MaxContentLength)
            closeRecord();
        if (recordStart < 0) {
            recordStart = out.size();
            out.append(static_cast<qsizetype>(veFastCgiRecord::HeaderLength), '\0');
        }
        const qsizetype at = out.size();
        out.resize(at + static_cast<qsizetype>(length));
        veFastCgiRecord::writePair(out.data() + at, pair.name, pair.nameLength, pair.value, pair.valueLength);
        total += length;
    }
    if (recordStart >= 0)
        closeRecord();
    // Ends the parameter stream; with no pairs, it is the only record written.
    appendEmptyRecord(out, veFastCgiRecord::Params, requestId);
    return nullptr;
}

// Writes nothing for an empty body, and never the empty record that ends the stream.
void appendStdin(QByteArray& out, uint16_t requestId, const char* bytes, size_t length)
{
    for (size_t at = 0; at < length;) {
        // A body of 100000 bytes becomes records of 65528 and 34472. Full chunks are multiples of
        // 8, so only the last one can need padding.
        const size_t chunk = std::min(length - at, veFastCgiRecord::MaxPaddedContentLength);
        const uint8_t padding = veFastCgiRecord::paddingFor(chunk);
        char header[veFastCgiRecord::HeaderLength];
        veFastCgiRecord::writeHeader(header, veFastCgiRecord::Stdin, requestId, static_cast<uint16_t>(chunk), padding);
        out.append(header, sizeof header);
        out.append(bytes + at, static_cast<qsizetype>(chunk));
        out.append(static_cast<qsizetype>(padding), '\0');
        at += chunk;
    }
}

void appendEmptyRecord(QByteArray& out, uint8_t type, uint16_t requestId)
{
    char header[veFastCgiRecord::HeaderLength];
    veFastCgiRecord::writeHeader(header, type, requestId, 0, 0);
    out.append(header, sizeof header);
}

// Frames content that already lies HeaderLength bytes into `record`, without copying it. The
// buffer needs room for up to 7 padding bytes after it, and `length` must not pass 65535. For 13
// bytes it adds 3 and returns 24; for 0 it writes the record that ends the stream.
size_t frameStdin(char* record, uint16_t requestId, size_t length)
{
    const uint8_t padding = veFastCgiRecord::paddingFor(length);
    veFastCgiRecord::writeHeader(record, veFastCgiRecord::Stdin, requestId, static_cast<uint16_t>(length), padding);
    std::memset(record + veFastCgiRecord::HeaderLength + length, 0, padding);
    return veFastCgiRecord::HeaderLength + length + padding;
}

} // namespace veFastCgiRequestWriter
