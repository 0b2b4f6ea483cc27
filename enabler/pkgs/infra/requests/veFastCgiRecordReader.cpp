/*
 * Cuts the byte stream of a process connection into whole records. next() has fill() bring in the
 * header, takes the record's full size from it and calls fill() again for that size. The unread
 * bytes lie between m_start and m_end, and next() steps over a record only once it has arrived
 * completely.
 */
#include "veFastCgiRecordReader.h"

#include "veProcessConnection.h"

#include <cstring>

veFastCgiRecordReader::veFastCgiRecordReader(veProcessConnection& connection)
    : m_connection(connection), m_buffer(new char[Capacity])
{
}

bool veFastCgiRecordReader::next(Record& record, const std::function<unsigned int()>& timeoutMs,
                                 const std::function<void()>& beforeWait)
{
    if (!fill(veFastCgiRecord::HeaderLength, timeoutMs, beforeWait))
        return false;
    const auto* header = reinterpret_cast<const unsigned char*>(m_buffer.get() + m_start);
    // Length bytes 01 2C mean 300 bytes of content; with 4 bytes of padding the record takes 312.
    const size_t length = (static_cast<size_t>(header[4]) << 8) | header[5];
    const size_t total = veFastCgiRecord::HeaderLength + length + header[6];
    if (!fill(total, timeoutMs, beforeWait))
        return false;
    // fill() may have moved the bytes to the front, so the header pointer is taken anew.
    header = reinterpret_cast<const unsigned char*>(m_buffer.get() + m_start);
    record.type = header[1];
    record.requestId = static_cast<uint16_t>((header[2] << 8) | header[3]);
    record.content = m_buffer.get() + m_start + veFastCgiRecord::HeaderLength;
    record.length = length;
    m_start += total;
    // Only the offsets go back; the record's bytes stay in place until a later call receives over
    // them.
    if (m_start == m_end)
        m_start = m_end = 0;
    return true;
}

bool veFastCgiRecordReader::fill(size_t wanted, const std::function<unsigned int()>& timeoutMs,
                                 const std::function<void()>& beforeWait)
{
    if (m_end - m_start >= wanted)
        return true;
    if (Capacity - m_start < wanted) {
        // The record runs past the end of the buffer: move what is here to
        // the front.
        std::memmove(m_buffer.get(), m_buffer.get() + m_start, m_end - m_start);
        m_end -= m_start;
        m_start = 0;
    }
    while (m_end - m_start < wanted) {
        char* free = m_buffer.get() + m_end;
        const size_t room = Capacity - m_end;
        size_t got = 0;
        if (beforeWait) {
            got = m_connection.readAvailable(free, room);
            if (got == 0) {
                // The timeout is asked after the hook, so time spent in the hook counts too.
                beforeWait();
                got = m_connection.readSome(free, room, timeoutMs());
            }
        } else {
            got = m_connection.readSome(free, room, timeoutMs());
        }
        if (got == 0)
            return false;
        m_end += got;
    }
    return true;
}
