/*
 * Turns heap blocks into long offsets from base 0 and back, so freeing offset 0 does nothing.
 */
#include "BasicAllocator.h"

#include <cstdint>
#include <cstdlib>

long BasicAllocator::allocate(long size)
{
    if (size < 1)
        return 0;
    return static_cast<long>(reinterpret_cast<std::intptr_t>(std::malloc(static_cast<size_t>(size))));
}

void BasicAllocator::deallocate(long offset, long /*size*/)
{
    std::free(reinterpret_cast<void*>(static_cast<std::intptr_t>(offset)));
}
