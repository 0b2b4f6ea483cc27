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

// The start of every chunk. Chunks are aligned to their size, so a record's
// chunk is found by masking its address.
struct alignas(64) ChunkHeader
{
    // Records handed out and not given back, plus one while the chunk is a
    // thread's current chunk.
    std::atomic<std::size_t> users{1};
};

constexpr std::size_t CHUNK_SIZE = VJsonRecordPool::CHUNK_SIZE;
constexpr std::size_t ALIGNMENT = alignof(std::max_align_t);

void dropUser(ChunkHeader* chunk) noexcept
{
    if (chunk->users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        chunk->~ChunkHeader();
        std::free(chunk);
    }
}

// The chunk the calling thread takes its records from.
struct CurrentChunk
{
    ChunkHeader* chunk = nullptr;
    std::size_t next = 0; // offset of the next free byte

    ~CurrentChunk()
    {
        if (chunk)
            dropUser(chunk);
    }

    void* take(std::size_t size)
    {
        if (!chunk || next + size > CHUNK_SIZE) {
            void* memory = std::aligned_alloc(CHUNK_SIZE, CHUNK_SIZE);
            if (!memory)
                throw std::bad_alloc();
            if (chunk)
                dropUser(chunk);
            chunk = new (memory) ChunkHeader;
            next = sizeof(ChunkHeader);
        }
        chunk->users.fetch_add(1, std::memory_order_relaxed);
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
    dropUser(reinterpret_cast<ChunkHeader*>(reinterpret_cast<std::uintptr_t>(block) & ~(CHUNK_SIZE - 1)));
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
