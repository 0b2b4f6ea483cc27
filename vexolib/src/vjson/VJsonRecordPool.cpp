#include "VJsonRecordPool.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VJSON_POOL_DISABLED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VJSON_POOL_DISABLED 1
#endif
#endif

#ifndef VJSON_POOL_DISABLED

namespace {

constexpr std::size_t CHUNK_SIZE = VJsonRecordPool::CHUNK_SIZE;
constexpr std::size_t ALIGNMENT = alignof(std::max_align_t);

// More than the records a chunk can hold.
constexpr std::size_t OWNER_SHARE = CHUNK_SIZE / ALIGNMENT + 1;

// The start of every chunk. Chunks are aligned to their size, so a record's
// chunk is found by masking its address.
struct alignas(64) ChunkHeader
{
    // While the chunk is a thread's current chunk: OWNER_SHARE less the
    // records given back. Then the owner takes back the part of its share
    // that no record uses, so that it counts the records not given back.
    // Handing out a record thus needs no atomic operation.
    std::atomic<std::size_t> users{OWNER_SHARE};
};

void dropUsers(ChunkHeader* chunk, std::size_t count) noexcept
{
    if (chunk->users.fetch_sub(count, std::memory_order_acq_rel) == count) {
        chunk->~ChunkHeader();
        std::free(chunk);
    }
}

// The chunk the calling thread takes its records from.
struct CurrentChunk
{
    ChunkHeader* chunk = nullptr;
    std::size_t next = 0;   // offset of the next free byte
    std::size_t taken = 0; // records handed out

    ~CurrentChunk() { retire(); }

    void retire() noexcept
    {
        if (chunk)
            dropUsers(chunk, OWNER_SHARE - taken);
        chunk = nullptr;
    }

    void* take(std::size_t size)
    {
        if (!chunk || next + size > CHUNK_SIZE) {
            void* memory = std::aligned_alloc(CHUNK_SIZE, CHUNK_SIZE);
            if (!memory)
                throw std::bad_alloc();
            retire();
            chunk = new (memory) ChunkHeader;
            next = sizeof(ChunkHeader);
            taken = 0;
        }
        ++taken;
        void* block = reinterpret_cast<char*>(chunk) + next;
        next += size;
        return block;
    }
};

thread_local CurrentChunk current;

} // namespace

void* VJsonRecordPool::allocate(std::size_t size)
{
    size = (size + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
    if (size > CHUNK_SIZE / 8)
        return ::operator new(size);
    return current.take(size);
}

void VJsonRecordPool::release(void* block, std::size_t size) noexcept
{
    size = (size + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
    if (size > CHUNK_SIZE / 8) {
        ::operator delete(block);
        return;
    }
    dropUsers(reinterpret_cast<ChunkHeader*>(reinterpret_cast<std::uintptr_t>(block) & ~(CHUNK_SIZE - 1)), 1);
}

#else

void* VJsonRecordPool::allocate(std::size_t size)
{
    return ::operator new(size);
}

void VJsonRecordPool::release(void* block, std::size_t) noexcept
{
    ::operator delete(block);
}

#endif
