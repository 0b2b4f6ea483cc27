#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <vector>

// One name-value pair of a request's parameters; the bytes are not owned.
struct veFastCgiPair
{
    const char* name;
    size_t nameLength;
    const char* value;
    size_t valueLength;
};

// The records of one FastCGI request, as the web-server side of the
// responder role sends them. Pure functions: they append encoded records to
// a buffer and keep no state.
//
//   record         request id   content                            padding
//   BEGIN_REQUEST  7            role 1 (responder), flags, 5 zeros  none
//   PARAMS         the request  whole name-value pairs, as many as  to a multiple of 8,
//                               fit into 65535 bytes                none above 65528
//   PARAMS         the request  empty: the end of the parameters    none
//   STDIN          the request  up to 65528 body bytes              to a multiple of 8
//   STDIN          the request  empty: the end of the body          none
//
// A pair is its name length, its value length, the name and the value; a
// length below 128 takes one byte, a longer one four bytes, big-endian,
// with the top bit of the first set. A pair is never split across records,
// so one that cannot fit into a record cannot be sent. Padding is zeros.
namespace veFastCgiRequestWriter {

// The id every record but BEGIN_REQUEST carries: the low 16 bits of the
// request's id, never 0 (the id of management records).
uint16_t recordRequestId(int requestId);

// The pairs of a web server's environment list ("name=value" entries ending
// with a null entry), in order; entries without "=" are skipped.
std::vector<veFastCgiPair> environmentPairs(const char* const* environment);

// Whether `pair` fits into one PARAMS record.
bool fitsIntoARecord(const veFastCgiPair& pair);

void appendBeginRequest(QByteArray& out, uint8_t flags);

// The PARAMS records holding `pairs`, then the empty one. When a pair does
// not fit into a record, nothing is appended and that pair is returned;
// otherwise null.
const veFastCgiPair* appendParams(QByteArray& out, uint16_t requestId, const std::vector<veFastCgiPair>& pairs);

// `length` body bytes as STDIN records, without the empty closing record.
void appendStdin(QByteArray& out, uint16_t requestId, const char* bytes, size_t length);

// A record without content: the end of the parameters or of the body.
void appendEmptyRecord(QByteArray& out, uint8_t type, uint16_t requestId);

// Frames `length` (at most 65528) bytes that already lie at
// `record` + 8 as one STDIN record: writes the header in front of them and
// zero padding after them (`record` has room for 7 more bytes). Returns the
// size of the whole record.
size_t frameStdin(char* record, uint16_t requestId, size_t length);

} // namespace veFastCgiRequestWriter
