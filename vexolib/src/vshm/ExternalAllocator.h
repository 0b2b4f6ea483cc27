#pragma once

#include "VexoLibExport.h"

// An allocation policy over one private, growing heap segment: blocks are
// offsets from base(), handed out in order and never reused. The segment
// may move when it grows, so callers keep offsets, not addresses.
//
// Process-wide state; not thread-safe.
class VEXOLIB_EXPORT ExternalAllocator
{
public:
    static constexpr long kInitialSize = 1048576;

    // A fresh segment of kInitialSize bytes (the previous one is freed);
    // false when the heap is exhausted.
    static bool init();
    static char* base() { return _segBase; }
    static long size() { return _segSize; }
    // The offset of a block of `size` bytes, or -1 when `size` < 0 or the
    // block would end beyond the segment (grow it with reallocate first).
    static long allocate(long size);
    // Fills the block with 0xFF; its space is not reused.
    static void deallocate(long offset, long size);
    // Moves the segment to a new one of `newSize` bytes, keeping its bytes;
    // false, changing nothing, when `newSize` is smaller than the segment
    // or the heap is exhausted.
    static bool reallocate(long newSize);

private:
    static char* _segBase;
    static long _segSize;
    static long _offsetFromBase;
};
