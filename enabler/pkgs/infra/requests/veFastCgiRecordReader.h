#pragma once

#include "veFastCgiRecord.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class veProcessConnection;

// Reads the records of one answer through a buffer: one receive takes in as
// much as the process has sent, and records are parsed from the buffer. A
// record split across receives is put together; the buffer holds the
// longest record whole, so a record's content is always one piece.
class veFastCgiRecordReader
{
public:
    struct Record {
        uint8_t type = 0;
        uint16_t requestId = 0;
        const char* content = nullptr; // valid until the next call of next()
        size_t length = 0;
    };

    static constexpr size_t Capacity =
        veFastCgiRecord::HeaderLength + veFastCgiRecord::MaxContentLength + veFastCgiRecord::MaxPaddingLength;

    explicit veFastCgiRecordReader(veProcessConnection& connection);

    // Fills `record` with the next whole record; false when the connection
    // gives no more bytes. The connection's read exceptions pass through.
    // `timeoutMs()` is asked before each wait. `beforeWait`, when set, runs
    // whenever the reader is about to wait for the process: the moment when
    // nothing more is ready.
    bool next(Record& record, const std::function<unsigned int()>& timeoutMs,
              const std::function<void()>& beforeWait = {});

    // Bytes received beyond the records handed out so far.
    size_t buffered() const { return m_end - m_start; }

private:
    bool fill(size_t wanted, const std::function<unsigned int()>& timeoutMs, const std::function<void()>& beforeWait);

    veProcessConnection& m_connection;
    std::unique_ptr<char[]> m_buffer;
    size_t m_start = 0;
    size_t m_end = 0;
};
