/*
 * Hands out offsets by moving one mark forward through a single malloc'ed segment, which init() or
 * reallocate() must have made first; growing copies the bytes and leaves the mark alone, so
 * earlier offsets stay good.
 */
#include "ExternalAllocator.h"

#include <cstdlib>
#include <cstring>

char* ExternalAllocator::_segBase = nullptr;
long ExternalAllocator::_segSize = 0;
long ExternalAllocator::_offsetFromBase = 0;

bool ExternalAllocator::init()
{
    std::free(_segBase);
    _segBase = static_cast<char*>(std::malloc(kInitialSize));
    _segSize = _segBase ? kInitialSize : 0;
    _offsetFromBase = 0;
    return _segBase != nullptr;
}

long ExternalAllocator::allocate(long size)
{
    // Compared with the room left, because adding a huge size to the mark could overflow.
    if (size < 0 || !_segBase || size > _segSize - _offsetFromBase)
        return -1;
    const long offset = _offsetFromBase;
    _offsetFromBase += size;
    return offset;
}

void ExternalAllocator::deallocate(long offset, long size)
{
    if (!_segBase || offset < 0 || size <= 0 || offset > _segSize || size > _segSize - offset)
        return;
    std::memset(_segBase + offset, 0xFF, static_cast<size_t>(size));
}

bool ExternalAllocator::reallocate(long newSize)
{
    if (newSize < _segSize)
        return false;
    // The old segment is freed only after the copy, so failure here changes nothing.
    char* grown = static_cast<char*>(std::malloc(static_cast<size_t>(newSize > 0 ? newSize : 1)));
    if (!grown)
        return false;
    if (_segBase)
        std::memcpy(grown, _segBase, static_cast<size_t>(_segSize));
    std::free(_segBase);
    _segBase = grown;
    _segSize = newSize;
    return true;
}
