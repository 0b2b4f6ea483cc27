/*
 * Copies memory by writing it into a pipe and reading it back, at most ChunkBytes at a time, so
 * that the kernel and not this process touches the source address. A span written must be taken
 * out in full, or the next read would start with old bytes; a failure that may leave some behind
 * therefore empties the pipe through drain() before it answers false.
 */
#include "MemoryReader.h"

#include "VException.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace vexoutils {

namespace {

// Well below a pipe's smallest capacity, so that a write never waits for
// room.
constexpr std::size_t ChunkBytes = 4096;

} // namespace

PipeMemoryReader::PipeMemoryReader()
{
    int ends[2];
    // Without O_NONBLOCK, drain() would wait forever once the pipe is empty.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw VException(QStringLiteral("Cannot create the memory reader's pipe: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(errno))));
    _readEnd = ends[0];
    _writeEnd = ends[1];
}

PipeMemoryReader::~PipeMemoryReader()
{
    ::close(_readEnd);
    ::close(_writeEnd);
}

bool PipeMemoryReader::read(const void* address, void* into, std::size_t bytes)
{
    const char* from = static_cast<const char*>(address);
    char* to = static_cast<char*>(into);
    while (bytes > 0) {
        const std::size_t chunk = std::min(bytes, ChunkBytes);
        ssize_t written;
        do {
            written = ::write(_writeEnd, from, chunk);
        } while (written < 0 && errno == EINTR);
        if (written != static_cast<ssize_t>(chunk)) {
            // EFAULT, or a span that ends in unmapped memory: part of it
            // may be in the pipe.
            if (written > 0)
                drain();
            return false;
        }
        std::size_t got = 0;
        while (got < chunk) {
            const ssize_t n = ::read(_readEnd, to + got, chunk - got);
            if (n < 0 && errno == EINTR)
                continue;
            // An empty pipe gives EAGAIN here, which counts as a failure and is not waited for.
            if (n <= 0) {
                drain();
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        from += chunk;
        to += chunk;
        bytes -= chunk;
    }
    return true;
}

// Stops at the first read that brings nothing, normally EAGAIN.
void PipeMemoryReader::drain()
{
    char sink[ChunkBytes];
    while (::read(_readEnd, sink, sizeof sink) > 0) {
    }
}

} // namespace vexoutils
