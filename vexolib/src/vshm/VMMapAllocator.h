#pragma once

#include "VexoLibExport.h"

#include <QString>

#include <cstdint>
#include <memory>

class VNamedSegment;

// A named shared memory region with a bump allocator, shared by the
// processes of one user on this machine (see VNamedObjects for where the
// region lives and how long).
//
// The region starts with an 8-byte header, two little-endian signed 32-bit
// integers: the total size of the region (header included) and the bytes
// used (header included, 8 when empty). Blocks are handed out from the data
// area behind the header, 4-byte aligned, and are addressed by data offsets
// (offset 0 is the first byte after the header), which mean the same in
// every process whatever address the region is mapped at. Blocks are never
// freed one by one; clear() empties the whole region.
//
// The region is created under the name "<name>Mmap" and exists while some
// process has it open. Copies of an allocator share one mapping, which is
// closed when the last copy closes it or is destroyed.
//
// No function throws; failures set error() and errorString(). Error codes
// are those below, or an errno value.
//
// Thread safety: none. Writers in several processes must be serialised by
// the caller (for instance with a named semaphore).
class VEXOLIB_EXPORT VMMapAllocator
{
public:
    enum ErrorCode : int {
        NoError = 0,
        OutOfMemory = 13459,
        NotInitialized = 13460,
        InvalidAllocationSize = 13461,
        OffsetOutOfBounds = 13462,
    };
    static constexpr int kHeaderSize = 8;

    VMMapAllocator();
    ~VMMapAllocator();
    VMMapAllocator(const VMMapAllocator&);
    VMMapAllocator& operator=(const VMMapAllocator&);

    // Creates a region of `size` + 8 bytes; fails with EEXIST when a region
    // of that name exists, and with InvalidAllocationSize when the total
    // would not fit a signed 32-bit integer.
    bool create(const char* name, unsigned int size);
    // Opens an existing region; fails with ENOENT when there is none, and
    // with OffsetOutOfBounds when its header does not describe the mapping.
    bool attach(const char* name);

    // A 4-byte aligned block of `size` bytes rounded up to a multiple of 4;
    // null on failure (InvalidAllocationSize for 0 or an impossible size,
    // NotInitialized when closed, OutOfMemory when the region is full).
    void* allocate(unsigned int size);
    void clear();
    void close();

    // The start of the data area; null when closed.
    void* baseAddress() const;
    // The address of data offset `offset`, or null when the region is closed
    // or the offset lies outside the data area.
    void* offsetToPtr(long offset) const;
    // The same, but null unless all `length` bytes from `offset` lie inside
    // the data area.
    void* offsetToPtr(long offset, long length) const;
    // The data offset of `pointer`, or -1 when it lies outside the data area.
    long ptrToOffset(const void* pointer) const;

    long memSize() const;
    long memUsage() const;
    // The bytes of the data area (the size of the region less its header);
    // 0 when closed. Known locally, whatever the shared header holds.
    long capacity() const;

    bool isOk() const { return _ok; }
    int error() const { return _error; }
    QString errorString() const;

private:
    bool open(const char* name, unsigned int size, bool create);
    void setError(int code, const QString& detail = QString());
    std::int32_t loadHeader(int index) const;

    std::shared_ptr<VNamedSegment> _mapping;
    char* _view = nullptr;
    bool _ok = false;
    int _error = NoError;
    std::int32_t* _header = nullptr;
    long _capacity = 0;
    QString _detail;
};
