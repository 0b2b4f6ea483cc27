#pragma once

#include <cstddef>

// Memory for the records of JSON values, which are all the same size and
// come and go by the hundred thousand when large documents are read and
// dropped. Each thread takes records one after the other from a chunk of
// its own; a chunk goes back to the system when its last record is given
// back, whichever thread gives it back. Giving a record back costs one
// atomic decrement and no search.
//
// A chunk lives as long as any of its records, so a few records kept from
// a large document hold their chunks: at most CHUNK_SIZE bytes each.
//
// Builds with AddressSanitizer take every record from the C library, so
// that the sanitizer sees each one.
class VJsonRecordPool
{
public:
    static constexpr std::size_t CHUNK_SIZE = 64 * 1024;

    // A block of `size` bytes, aligned for any record.
    static void* allocate(std::size_t size);
    // Gives back a block from allocate(size).
    static void release(void* block, std::size_t size) noexcept;
};
