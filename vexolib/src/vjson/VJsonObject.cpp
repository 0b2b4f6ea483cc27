/*
 * Stores an object's members in insertion order in one heap block, with room for a header and the
 * entries, and finds them by key. Up to eight members are searched in order; above that a separate
 * open-addressing index maps key hashes to entry positions. New members are added by append, which
 * grows the block and keeps the index and the `ascending` flag up to date. An object without
 * members may have no block, so `d` can be null. Growing or removing moves entries, which
 * invalidates references and iterators to them.
 */
#include "VJsonValue.h"

#include <QHash>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Tables up to this size are searched from end to end, which is faster than
// hashing the key. It is also the room a table starts with: most objects
// fit in it.
constexpr std::uint32_t LINEAR_SEARCH_LIMIT = 8;

bool sameKey(const QString& a, const QString& b)
{
    const qsizetype size = a.size();
    if (size != b.size())
        return false;
    if (size == 0)
        return true;
    const QChar* x = a.constData();
    const QChar* y = b.constData();
    return x == y || std::memcmp(x, y, std::size_t(size) * sizeof(QChar)) == 0; // member names are often shared
}

// The order of QString's operator<: by UTF-16 code units.
bool keyLess(const QString& a, const QString& b)
{
    const char16_t* x = reinterpret_cast<const char16_t*>(a.constData());
    const char16_t* y = reinterpret_cast<const char16_t*>(b.constData());
    return std::lexicographical_compare(x, x + a.size(), y, y + b.size());
}

} // namespace

// Constructs only the header. The entries are raw memory until placement new builds them one by
// one, counted by `size`.
VJsonObject::Data* VJsonObject::allocate(std::uint32_t capacity)
{
    void* block = ::operator new(sizeof(Data) + std::size_t(capacity) * sizeof(Entry));
    Data* data = new (block) Data;
    data->capacity = capacity;
    return data;
}

// Leaves `d` pointing at freed memory, so the caller must reset it or be at the end of the
// object's life.
void VJsonObject::release() noexcept
{
    if (!d)
        return;
    Entry* entries = d->entries();
    for (std::uint32_t i = 0; i < d->size; ++i)
        entries[i].~Entry();
    delete d->index;
    d->~Data();
    ::operator delete(d);
}

VJsonObject::VJsonObject(const VJsonObject& other)
{
    if (!other.d || other.d->size == 0)
        return;
    Data* copy = allocate(other.d->size);
    const Entry* from = other.d->entries();
    Entry* to = copy->entries();
    // `size` counts the entries built so far, so if a copy throws, release() destroys just those.
    // The index can be copied as it is because it holds positions, not addresses.
    try {
        for (; copy->size < other.d->size; ++copy->size)
            new (to + copy->size) Entry(from[copy->size]);
        copy->ascending = other.d->ascending;
        if (other.d->index)
            copy->index = new std::vector<std::uint32_t>(*other.d->index);
    } catch (...) {
        std::swap(d, copy);
        release();
        d = nullptr;
        throw;
    }
    d = copy;
}

VJsonObject& VJsonObject::operator=(const VJsonObject& other)
{
    if (this != &other) {
        // The copy is made first, so a throw leaves this object unchanged; the old block goes when
        // `copy` is destroyed.
        VJsonObject copy(other);
        std::swap(d, copy.d);
    }
    return *this;
}

VJsonObject::~VJsonObject()
{
    release();
}

void VJsonObject::grow()
{
    Data* bigger = allocate(d->capacity * 2);
    Entry* from = d->entries();
    Entry* to = bigger->entries();
    for (std::uint32_t i = 0; i < d->size; ++i) {
        new (to + i) Entry(std::move(from[i]));
        from[i].~Entry();
    }
    bigger->size = d->size;
    bigger->ascending = d->ascending;
    // The index holds positions, which do not change here, so it is handed over and not rebuilt.
    bigger->index = d->index;
    d->~Data();
    ::operator delete(d);
    d = bigger;
}

qsizetype VJsonObject::indexOf(const QString& key) const
{
    if (!d)
        return -1;
    const Entry* entries = d->entries();
    if (!d->index) {
        for (std::uint32_t i = 0; i < d->size; ++i) {
            if (sameKey(entries[i].key, key))
                return qsizetype(i);
        }
        return -1;
    }
    const std::vector<std::uint32_t>& index = *d->index;
    const std::size_t mask = index.size() - 1;
    // A slot holds the entry's position plus one, with 0 for free: the entry at position 9 is
    // stored as 10. The loop ends because at least half of the slots stay free.
    for (std::size_t slot = qHash(key) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t entry = index[slot];
        if (entry == 0)
            return -1;
        if (sameKey(entries[entry - 1].key, key))
            return qsizetype(entry - 1);
    }
}

void VJsonObject::addToIndex(std::uint32_t entry)
{
    std::vector<std::uint32_t>& index = *d->index;
    const std::size_t mask = index.size() - 1;
    std::size_t slot = qHash(d->entries()[entry].key) & mask;
    while (index[slot] != 0)
        slot = (slot + 1) & mask;
    index[slot] = entry + 1;
}

void VJsonObject::rebuildIndex()
{
    const std::uint32_t count = d->size;
    if (count <= LINEAR_SEARCH_LIMIT) {
        delete d->index;
        d->index = nullptr;
        return;
    }
    // The size stays a power of two for the masks and at least twice the count: 16 members fit in
    // 32 slots, while the 17th needs 34 and so gets 64.
    std::size_t capacity = 32;
    while (capacity < std::size_t(count) * 2)
        capacity *= 2;
    if (!d->index)
        d->index = new std::vector<std::uint32_t>;
    d->index->assign(capacity, 0);
    for (std::uint32_t i = 0; i < count; ++i)
        addToIndex(i);
}

// The caller must have checked that the key is absent; nothing here looks for duplicates.
VJsonObject::Entry& VJsonObject::append(QString&& key, VJsonValue&& value)
{
    if (!d)
        d = allocate(LINEAR_SEARCH_LIMIT);
    else if (d->size == d->capacity)
        grow();
    Entry* entries = d->entries();
    if (d->ascending && d->size > 0 && !keyLess(entries[d->size - 1].key, key))
        d->ascending = false;
    Entry* entry = new (entries + d->size) Entry{std::move(key), std::move(value)};
    const std::uint32_t count = ++d->size;
    if (count > LINEAR_SEARCH_LIMIT) {
        if (!d->index || std::size_t(count) * 2 > d->index->size())
            rebuildIndex();
        else
            addToIndex(count - 1);
    }
    return *entry;
}

VJsonValue VJsonObject::value(const QString& key) const
{
    return value(key, VJsonValue());
}

VJsonValue VJsonObject::value(const QString& key, const VJsonValue& defaultValue) const
{
    const qsizetype i = indexOf(key);
    return i < 0 ? defaultValue : d->entries()[i].value;
}

VJsonValue& VJsonObject::operator[](const QString& key)
{
    const qsizetype i = indexOf(key);
    if (i >= 0)
        return d->entries()[i].value;
    return append(QString(key), VJsonValue()).value;
}

VJsonObject::iterator VJsonObject::insert(const QString& key, const VJsonValue& value)
{
    // Both are copied first, so `value` may refer to a member of this same object even if
    // appending moves the entries.
    return emplace(QString(key), VJsonValue(value));
}

// An existing key keeps its place and only its value changes: a=1, b=2 and then a=3 gives a=3,
// b=2.
VJsonObject::iterator VJsonObject::emplace(QString&& key, VJsonValue&& value)
{
    const qsizetype i = indexOf(key);
    if (i >= 0) {
        Entry& entry = d->entries()[i];
        entry.value = std::move(value);
        return iterator(&entry);
    }
    return iterator(&append(std::move(key), std::move(value)));
}

qsizetype VJsonObject::remove(const QString& key)
{
    const qsizetype i = indexOf(key);
    if (i < 0)
        return 0;
    // Closing the gap keeps the order, and so `ascending`.
    Entry* entries = d->entries();
    const std::uint32_t last = d->size - 1;
    for (std::uint32_t j = std::uint32_t(i); j < last; ++j)
        entries[j] = std::move(entries[j + 1]);
    entries[last].~Entry();
    d->size = last;
    // The entries behind the gap have moved down one position, so the stored positions are stale.
    // Going from nine members to eight drops the index.
    if (d->index)
        rebuildIndex();
    return 1;
}

QStringList VJsonObject::keys() const
{
    QStringList result;
    if (!d)
        return result;
    result.reserve(qsizetype(d->size));
    const Entry* entries = d->entries();
    for (std::uint32_t i = 0; i < d->size; ++i)
        result.append(entries[i].key);
    return result;
}

VJsonObject::iterator VJsonObject::find(const QString& key)
{
    const qsizetype i = indexOf(key);
    return i < 0 ? end() : iterator(d->entries() + i);
}

VJsonObject::const_iterator VJsonObject::constFind(const QString& key) const
{
    const qsizetype i = indexOf(key);
    return i < 0 ? constEnd() : const_iterator(d->entries() + i);
}
