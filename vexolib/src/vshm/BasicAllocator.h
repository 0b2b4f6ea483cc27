#pragma once

#include "VexoLibExport.h"

// An allocation policy over the heap: "offsets" are the blocks' addresses
// and the base is 0. Thread-safe as malloc is.
class VEXOLIB_EXPORT BasicAllocator
{
public:
    static long base() { return 0; }
    // The block's address, 0 when the heap is exhausted or `size` < 1.
    static long allocate(long size);
    static void deallocate(long offset, long size);
};
