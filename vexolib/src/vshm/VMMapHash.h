#pragma once

#include "VMMapAllocator.h"
#include "VexoLibExport.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// One entry of a VMMapHash chain, as it lies in shared memory: six
// little-endian signed 32-bit integers. Offsets are data offsets of the
// region; -1 means none.
struct VMMapHashBucket
{
    std::int32_t next;
    std::int32_t prev;
    std::int32_t valueOffset;
    std::int32_t valueLength;
    std::int32_t keyOffset;
    std::int32_t keyLength;
};
static_assert(sizeof(VMMapHashBucket) == 24);

// A chained hash table from byte strings to byte strings inside a
// VMMapAllocator region, readable and writable by every process that
// attaches the region by name.
//
// Data area: the magic (data offset 0) and the bucket count (data offset 4),
// the buckets (data offset 8, one chain head each), then entries, values and
// keys in allocation order. The magic carries the layout version in its
// upper half: 34508 alone is the first layout, whose bucket count is always
// 503, so a process that knows only that layout refuses a table of this one
// whatever its count. Space is never reclaimed: removed entries and replaced
// values stay used until clear().
//
// Every offset and length read from the region is checked against the
// region before use, and chain walks end after as many steps as the region
// can hold entries, so a region damaged by another process gives errors,
// never a crash or an endless loop.
//
// Thread safety: none. Writers in several processes must be serialised by
// the caller. Readers may run beside atomicInsert(), which publishes a
// finished entry with one 32-bit store: they see the old or the new value,
// whole. They may not run beside insert(), remove() or clear().
class VEXOLIB_EXPORT VMMapHash
{
public:
    static constexpr std::int32_t kLayoutVersion = 2;
    static constexpr std::int32_t kMagic = 34508 | (kLayoutVersion << 16);
    // The first layout: a fixed count of 503 buckets. Still attached.
    static constexpr std::int32_t kMagicVersion1 = 34508;
    static constexpr std::int32_t kMinBucketCount = 503;
    // Entry space per bucket when the count is taken from the size: about
    // one entry of a short key and value, so chains stay about one long
    // until the region is full.
    static constexpr unsigned int kBytesPerBucket = 64;

    VMMapHash();
    virtual ~VMMapHash();
    VMMapHash(const VMMapHash&) = default;
    VMMapHash& operator=(const VMMapHash&) = default;

    // Creates the region with room for the table and `size` bytes of
    // entries, values and keys. The table has `buckets` buckets, or with 0
    // the count defaultBucketCount(size); never fewer than kMinBucketCount.
    bool create(const char* name, unsigned int size, unsigned int buckets = 0);
    // Attaches an existing region; fails unless it holds a table of a
    // layout this code knows.
    bool attach(const char* name);
    // The table's bucket count (0 when none is open).
    std::int32_t bucketCount() const { return _header ? _bucketCount : 0; }
    // The smallest prime at least size / kBytesPerBucket and at least
    // kMinBucketCount.
    static unsigned int defaultBucketCount(unsigned int size);

    bool insert(const QByteArray& key, const QByteArray& value);
    bool atomicInsert(const QByteArray& key, const QByteArray& value);
    bool value(const QByteArray& key, QByteArray& out) const;
    // A pointer into the shared region, valid while the region is open and
    // the entry is neither replaced in place nor cleared.
    bool value(const QByteArray& key, void** data, int& length) const;
    bool contains(const QByteArray& key) const;
    bool remove(const QByteArray& key);
    void clear();

    QString errorString() const { return _error; }
    VMMapAllocator& getAllocator() { return _allocator; }

    // The bucket function: the classic 32-bit byte-string hash (h = h * 16 +
    // byte, folding the top four bits back in). Same in every process.
    static std::uint32_t hashKey(const QByteArray& key);

private:
    struct Lookup
    {
        bool ok = false;           // false: the table is unusable or damaged
        std::int32_t* head = nullptr;
        std::int32_t found = -1;   // the entry holding the key
        std::int32_t last = -1;    // the last entry of the chain
    };

    bool initialise(std::int32_t buckets);
    Lookup find(const QByteArray& key) const;
    VMMapHashBucket* entry(std::int32_t offset) const;
    const char* bytes(std::int32_t offset, std::int32_t length) const;
    std::int32_t newEntry(const QByteArray& key, const QByteArray& value);
    bool checkTable() const;

    std::int32_t* _header = nullptr;
    VMMapAllocator _allocator;
    std::int32_t* _buckets = nullptr;
    std::int32_t _bucketCount = 0;
    mutable QString _error;
};
