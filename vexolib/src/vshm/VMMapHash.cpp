/*
 * Keeps byte-string keys and values in chained buckets inside a named shared region, so that
 * several processes can work on one table. create() or attach() sets the pointers to the table at
 * the start of the data area; the key operations then go through find(), which checks the table
 * and walks one chain. New entries come from newEntry() and are linked by data offsets, because
 * each process may map the region at another address. Failures leave their reason in _error. A
 * table must be opened before use, and writers must be serialised by the caller.
 */
#include "VMMapHash.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace {

// The cast is there because std::atomic_ref needs a non-const object; nothing is written. The
// default acquire order pairs with the release in store(): whoever loads a new entry's offset also
// sees the contents written before it was published.
std::int32_t load(const std::int32_t& field, std::memory_order order = std::memory_order_acquire)
{
    return std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(field)).load(order);
}

// The default release order keeps earlier writes ahead of this one, which suits it for publishing
// an offset. Callers pass relaxed order for fields that a later release store publishes.
void store(std::int32_t& field, std::int32_t value, std::memory_order order = std::memory_order_release)
{
    std::atomic_ref<std::int32_t>(field).store(value, order);
}

// Reported for a table that was not opened or was closed; the tests compare this text literally.
const QString kInvalidTable = QStringLiteral("Invalid hash table (_header==NULL)");

} // namespace

VMMapHash::VMMapHash() = default;
VMMapHash::~VMMapHash() = default;

// For "k0" the bytes are 107 and 48, so h is 107 * 16 + 48 = 1760, which is bucket 251 of 503.
// Processes sharing a region must agree on this result, or they would look for a key in different
// chains.
std::uint32_t VMMapHash::hashKey(const QByteArray& key)
{
    std::uint32_t h = 0;
    for (const char c : key) {
        h = (h << 4) + static_cast<unsigned char>(c);
        // The top four bits are folded into bits 5 to 8 and then cleared, so h stays below 2^28
        // and the next shift drops no bits.
        const std::uint32_t g = h & 0xf0000000u;
        if (g != 0) {
            h ^= g >> 23;
            h &= ~g;
        }
    }
    return h;
}

unsigned int VMMapHash::defaultBucketCount(unsigned int size)
{
    // A prime spreads the hash's low bits, which vary least between keys
    // that differ in their last characters only.
    auto isPrime = [](unsigned int n) {
        // Comparing d with n / d avoids the overflow that d * d could give. Only odd divisors are
        // tried here, so even numbers are refused by the final test.
        for (unsigned int d = 3; d <= n / d; d += 2) {
            if (n % d == 0)
                return false;
        }
        return n % 2 != 0;
    };
    // A size of 4096 gives 64, raised to 503, which is already prime. A size of 3200000 gives
    // 50000, and the search goes on to 50021.
    unsigned int count = std::max(size / kBytesPerBucket, static_cast<unsigned int>(kMinBucketCount));
    while (!isPrime(count))
        ++count;
    return count;
}

bool VMMapHash::create(const char* name, unsigned int size, unsigned int buckets)
{
    // The pointers are dropped first, so that after any failure below checkTable() refuses the
    // table instead of using an earlier mapping.
    _header = nullptr;
    _buckets = nullptr;
    const unsigned int count =
        buckets == 0 ? defaultBucketCount(size) : std::max(buckets, static_cast<unsigned int>(kMinBucketCount));
    constexpr long kLimit = std::numeric_limits<std::int32_t>::max() - VMMapAllocator::kHeaderSize;
    const long tableSize = 8 + 4L * count;
    // Checked in long arithmetic before the sum is narrowed to unsigned int. 4096 bytes with 503
    // buckets need 4096 + 2020, while 2^30 buckets would take over 4 GiB for the heads alone.
    if (tableSize > kLimit || size > kLimit - tableSize) {
        _allocator.close();
        _error = QStringLiteral("VMMapHash::create: a table of %1 bytes with %2 buckets is too large")
                     .arg(size)
                     .arg(count);
        return false;
    }
    if (!_allocator.create(name, static_cast<unsigned int>(size + tableSize))) {
        _error = _allocator.errorString();
        return false;
    }
    return initialise(static_cast<std::int32_t>(count));
}

// Lays out an empty table in a region whose data area is empty. The two allocations must come
// first and in this order: the bump allocator then puts the header at data offset 0 and the heads
// at 8, where attach() expects them.
bool VMMapHash::initialise(std::int32_t buckets)
{
    _header = nullptr;
    _buckets = nullptr;
    auto* header = static_cast<std::int32_t*>(_allocator.allocate(8));
    auto* heads = header ? static_cast<std::int32_t*>(_allocator.allocate(static_cast<unsigned int>(buckets) * 4))
                         : nullptr;
    if (!heads) {
        _error = _allocator.errorString();
        _allocator.close();
        return false;
    }
    // An empty chain is marked by -1, because 0 is a valid data offset.
    for (std::int32_t i = 0; i < buckets; ++i)
        store(heads[i], -1, std::memory_order_relaxed);
    store(header[1], buckets, std::memory_order_relaxed);
    // The magic goes last with release order, so a process that reads it from a fresh region also
    // sees the finished heads and count.
    store(header[0], kMagic);
    _header = header;
    _buckets = heads;
    _bucketCount = buckets;
    _error.clear();
    return true;
}

bool VMMapHash::attach(const char* name)
{
    _header = nullptr;
    _buckets = nullptr;
    if (!_allocator.attach(name)) {
        _error = _allocator.errorString();
        return false;
    }
    // Null when the data area has fewer than 8 bytes; magic and count then read as 0 and the
    // region is refused below.
    auto* header = static_cast<std::int32_t*>(_allocator.offsetToPtr(0, 8));
    const std::int32_t magic = header ? load(header[0]) : 0;
    const std::int32_t count = header ? load(header[1]) : 0;
    const bool known = (magic == kMagic && count >= kMinBucketCount) ||
                       (magic == kMagicVersion1 && count == kMinBucketCount);
    const long tableSize = 8 + 4L * count;
    // The table must lie within the bytes the region reports as used, and also within the actual
    // mapping, since the used count comes from shared memory. For 503 buckets that means at least
    // 8 + 2020 used bytes.
    if (!known || _allocator.memUsage() < VMMapAllocator::kHeaderSize + tableSize ||
        !_allocator.offsetToPtr(0, tableSize)) {
        _error = QStringLiteral("VMMapHash::attach: %1Mmap holds no hash table (magic %2, bucket count %3)")
                     .arg(QString::fromLocal8Bit(name))
                     .arg(magic)
                     .arg(count);
        _allocator.close();
        return false;
    }
    _header = header;
    _buckets = header + 2;
    _bucketCount = count;
    _error.clear();
    return true;
}

bool VMMapHash::checkTable() const
{
    // The allocator may have been closed or reopened through getAllocator().
    if (!_header || _allocator.baseAddress() != _header) {
        _error = kInvalidTable;
        return false;
    }
    // Another process may have scribbled over the table's header.
    const std::int32_t count = load(_header[1], std::memory_order_relaxed);
    // The chain index is taken modulo the local count, which was checked when the table was
    // opened. A differing shared count means that this process and others would no longer agree on
    // buckets.
    if (count != _bucketCount) {
        _error = QStringLiteral("Invalid hash table (bucket count %1)").arg(count);
        return false;
    }
    return true;
}

// Turns a shared offset into an entry, or null when it is misaligned or the 24 bytes do not fit in
// the data area. Atomic access to the fields needs the 4-byte alignment.
VMMapHashBucket* VMMapHash::entry(std::int32_t offset) const
{
    if (offset % 4 != 0)
        return nullptr;
    return static_cast<VMMapHashBucket*>(_allocator.offsetToPtr(offset, sizeof(VMMapHashBucket)));
}

// Lengths of zero or less count as damage here: newEntry() cannot create an empty key or value,
// because the allocator refuses a block of 0 bytes.
const char* VMMapHash::bytes(std::int32_t offset, std::int32_t length) const
{
    if (length <= 0)
        return nullptr;
    return static_cast<const char*>(_allocator.offsetToPtr(offset, length));
}

// Walks the key's chain and reports where it is, or where it would be appended. ok with found ==
// -1 means the key is absent and last is the tail, or -1 for an empty chain. When ok is false,
// callers must not use the other fields.
VMMapHash::Lookup VMMapHash::find(const QByteArray& key) const
{
    Lookup result;
    if (!checkTable())
        return result;
    result.head = &_buckets[hashKey(key) % static_cast<std::uint32_t>(_bucketCount)];
    // No chain can be longer than the region has room for entries.
    long steps = _allocator.capacity() / static_cast<long>(sizeof(VMMapHashBucket)) + 1;
    // With create(name, 4096) the data area has 6116 bytes, so the walk may visit 6116 / 24 + 1 =
    // 255 entries before the chain is taken for a cycle.
    for (std::int32_t offset = load(*result.head); offset != -1;) {
        const VMMapHashBucket* candidate = entry(offset);
        if (!candidate || --steps < 0) {
            _error = candidate ? QStringLiteral("VMMapHash: the chain of bucket %1 does not end")
                                     .arg(result.head - _buckets)
                               : QStringLiteral("VMMapHash: damaged entry offset %1").arg(offset);
            return result;
        }
        const std::int32_t keyLength = load(candidate->keyLength, std::memory_order_relaxed);
        if (keyLength == key.size()) {
            const char* stored = bytes(load(candidate->keyOffset, std::memory_order_relaxed), keyLength);
            // An entry whose key bytes lie outside the region does not match, and the walk goes on
            // past it.
            if (stored && std::memcmp(stored, key.constData(), static_cast<size_t>(keyLength)) == 0) {
                result.found = offset;
                result.ok = true;
                return result;
            }
        }
        result.last = offset;
        offset = load(candidate->next);
    }
    result.ok = true;
    return result;
}

// Builds an unlinked entry and returns its offset, or -1. A 3-byte key with an 8-byte value takes
// 24 + 8 + 4 bytes. The caller publishes the entry by storing its offset; blocks taken by a failed
// call stay used until clear().
std::int32_t VMMapHash::newEntry(const QByteArray& key, const QByteArray& value)
{
    // Each block is asked for even when an earlier one failed.
    auto* record = static_cast<VMMapHashBucket*>(_allocator.allocate(sizeof(VMMapHashBucket)));
    // The first failure is copied at once, because a later failing allocate() replaces the
    // allocator's error.
    int failure = record ? 0 : _allocator.error();
    QString failureText = record ? QString() : _allocator.errorString();
    auto* valueBlock = static_cast<char*>(_allocator.allocate(static_cast<unsigned int>(value.size())));
    if (!valueBlock && failure == 0) {
        failure = _allocator.error();
        failureText = _allocator.errorString();
    }
    auto* keyBlock = static_cast<char*>(_allocator.allocate(static_cast<unsigned int>(key.size())));
    if (!keyBlock && failure == 0) {
        failure = _allocator.error();
        failureText = _allocator.errorString();
    }
    if (failure != 0) {
        _error = QStringLiteral("VMMapHash::newEntry: can't allocate new entry: %1").arg(failureText);
        return -1;
    }
    std::memcpy(valueBlock, value.constData(), static_cast<size_t>(value.size()));
    std::memcpy(keyBlock, key.constData(), static_cast<size_t>(key.size()));
    store(record->next, -1, std::memory_order_relaxed);
    store(record->prev, -1, std::memory_order_relaxed);
    store(record->valueOffset, static_cast<std::int32_t>(_allocator.ptrToOffset(valueBlock)), std::memory_order_relaxed);
    store(record->valueLength, static_cast<std::int32_t>(value.size()), std::memory_order_relaxed);
    store(record->keyOffset, static_cast<std::int32_t>(_allocator.ptrToOffset(keyBlock)), std::memory_order_relaxed);
    store(record->keyLength, static_cast<std::int32_t>(key.size()), std::memory_order_relaxed);
    return static_cast<std::int32_t>(_allocator.ptrToOffset(record));
}

// Appends an absent key to its chain, or replaces the value within the existing entry. Replacement
// overwrites memory that readers may be looking at, so it must not run beside them.
bool VMMapHash::insert(const QByteArray& key, const QByteArray& value)
{
    const Lookup lookup = find(key);
    if (!lookup.ok)
        return false;
    if (lookup.found == -1) {
        const std::int32_t created = newEntry(key, value);
        if (created == -1)
            return false;
        if (lookup.last == -1) {
            store(*lookup.head, created);
        } else {
            // The back link is set before the entry becomes reachable from the tail. For an empty
            // chain it stays -1, as newEntry() left it.
            store(entry(created)->prev, lookup.last);
            store(entry(lookup.last)->next, created);
        }
        return true;
    }
    VMMapHashBucket* existing = entry(lookup.found);
    // The stored length is the only record of the block's capacity. After 8 bytes are replaced by
    // 4, a value of 6 bytes needs a new block.
    const std::int32_t oldLength = load(existing->valueLength);
    char* oldBlock = const_cast<char*>(bytes(load(existing->valueOffset), oldLength));
    if (oldBlock && oldLength >= value.size()) {
        // Reuses the block; whatever it held beyond the new length is lost.
        std::memcpy(oldBlock, value.constData(), static_cast<size_t>(value.size()));
        store(existing->valueLength, static_cast<std::int32_t>(value.size()));
        return true;
    }
    auto* block = static_cast<char*>(_allocator.allocate(static_cast<unsigned int>(value.size())));
    if (!block) {
        _error = QStringLiteral("VMMapHash::insert: has is full: %1").arg(_allocator.errorString());
        return false;
    }
    std::memcpy(block, value.constData(), static_cast<size_t>(value.size()));
    // Offset and length are two separate stores; a reader between them would pair the new block
    // with the old length.
    store(existing->valueOffset, static_cast<std::int32_t>(_allocator.ptrToOffset(block)));
    store(existing->valueLength, static_cast<std::int32_t>(value.size()));
    return true;
}

// Builds a complete new entry even for an existing key, so each successful call uses fresh space.
// Readers switch over at the single store into the preceding link or the bucket head.
bool VMMapHash::atomicInsert(const QByteArray& key, const QByteArray& value)
{
    const Lookup lookup = find(key);
    if (!lookup.ok)
        return false;
    const std::int32_t created = newEntry(key, value);
    if (created == -1)
        return false;
    VMMapHashBucket* fresh = entry(created);
    if (lookup.found == -1) {
        if (lookup.last == -1) {
            store(*lookup.head, created);
        } else {
            store(fresh->prev, lookup.last);
            store(entry(lookup.last)->next, created);
        }
        return true;
    }
    // The new entry takes the old one's place; readers following the old
    // links still find a whole entry either way.
    VMMapHashBucket* old = entry(lookup.found);
    const std::int32_t next = load(old->next);
    const std::int32_t prev = load(old->prev);
    VMMapHashBucket* following = next == -1 ? nullptr : entry(next);
    VMMapHashBucket* preceding = prev == -1 ? nullptr : entry(prev);
    // Both neighbours are checked before the first link is changed, so a damaged link cannot leave
    // the chain half rewired.
    if ((next != -1 && !following) || (prev != -1 && !preceding)) {
        _error = QStringLiteral("VMMapHash: damaged links around entry offset %1").arg(lookup.found);
        return false;
    }
    // The new entry's own links must be in place before it is published, or a reader arriving
    // there would miss the rest of the chain. The old entry keeps its links, so a reader standing
    // on it can still move on.
    store(fresh->next, next);
    store(fresh->prev, prev);
    // Changing this back link first does not disturb readers, since find() follows next links
    // only.
    if (following)
        store(following->prev, created);
    if (preceding)
        store(preceding->next, created);
    else
        store(*lookup.head, created);
    return true;
}

// Copies the bytes, so the result stays valid after the entry changes or the region closes. On
// failure out is left as it was.
bool VMMapHash::value(const QByteArray& key, QByteArray& out) const
{
    void* data = nullptr;
    int length = 0;
    if (!value(key, &data, length))
        return false;
    out = QByteArray(static_cast<const char*>(data), length);
    return true;
}

bool VMMapHash::value(const QByteArray& key, void** data, int& length) const
{
    const Lookup lookup = find(key);
    // An absent key returns false without touching _error, so errorString() may still hold an
    // older message.
    if (!lookup.ok || lookup.found == -1)
        return false;
    const VMMapHashBucket* found = entry(lookup.found);
    const std::int32_t storedLength = load(found->valueLength);
    const char* stored = bytes(load(found->valueOffset), storedLength);
    if (!stored) {
        _error = QStringLiteral("VMMapHash: damaged value of entry offset %1").arg(lookup.found);
        return false;
    }
    *data = const_cast<char*>(stored);
    length = storedLength;
    return true;
}

// False stands for an absent key as well as for an unusable table; only the latter sets _error.
bool VMMapHash::contains(const QByteArray& key) const
{
    const Lookup lookup = find(key);
    return lookup.ok && lookup.found != -1;
}

// Unlinks the entry from its neighbours without freeing its space. An absent key gives false.
bool VMMapHash::remove(const QByteArray& key)
{
    const Lookup lookup = find(key);
    if (!lookup.ok || lookup.found == -1)
        return false;
    VMMapHashBucket* removed = entry(lookup.found);
    const std::int32_t next = load(removed->next);
    const std::int32_t prev = load(removed->prev);
    VMMapHashBucket* following = next == -1 ? nullptr : entry(next);
    VMMapHashBucket* preceding = prev == -1 ? nullptr : entry(prev);
    if ((next != -1 && !following) || (prev != -1 && !preceding)) {
        _error = QStringLiteral("VMMapHash: damaged links around entry offset %1").arg(lookup.found);
        return false;
    }
    // Without a predecessor the entry is the first of its chain, so the bucket head takes over its
    // next link; -1 there leaves the bucket empty.
    if (preceding)
        store(preceding->next, next);
    else
        store(*lookup.head, next);
    if (following)
        store(following->prev, prev);
    return true;
}

// Empties the region and lays the table out again at the same offsets. Keeping the bucket count
// lets other attached processes carry on, because checkTable() compares it with their own. A
// region of the first layout gets the current magic here.
void VMMapHash::clear()
{
    if (!_allocator.isOk())
        return;
    // A region opened through getAllocator() alone gets the smallest table.
    const std::int32_t buckets = _bucketCount > 0 ? _bucketCount : kMinBucketCount;
    _allocator.clear();
    initialise(buckets);
}
