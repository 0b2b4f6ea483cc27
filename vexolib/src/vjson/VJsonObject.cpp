#include "VJsonValue.h"

#include <QHash>

#include <algorithm>
#include <cstring>

namespace {

// Tables up to this size are searched from end to end, which is faster than
// hashing the key.
constexpr std::size_t LINEAR_SEARCH_LIMIT = 8;

bool sameKey(const QString& a, const QString& b)
{
    const qsizetype size = a.size();
    if (size != b.size())
        return false;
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

VJsonObject::VJsonObject(const VJsonObject& other)
    : d(other.d ? std::make_unique<Data>(*other.d) : nullptr)
{
}

VJsonObject& VJsonObject::operator=(const VJsonObject& other)
{
    if (this != &other)
        d = other.d ? std::make_unique<Data>(*other.d) : nullptr;
    return *this;
}

VJsonObject::~VJsonObject() = default;

qsizetype VJsonObject::indexOf(const QString& key) const
{
    if (!d)
        return -1;
    const std::vector<Entry>& entries = d->entries;
    if (d->index.empty()) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (sameKey(entries[i].key, key))
                return qsizetype(i);
        }
        return -1;
    }
    const std::size_t mask = d->index.size() - 1;
    for (std::size_t slot = qHash(key) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t entry = d->index[slot];
        if (entry == 0)
            return -1;
        if (sameKey(entries[entry - 1].key, key))
            return qsizetype(entry - 1);
    }
}

void VJsonObject::addToIndex(std::uint32_t entry)
{
    const std::size_t mask = d->index.size() - 1;
    std::size_t slot = qHash(d->entries[entry].key) & mask;
    while (d->index[slot] != 0)
        slot = (slot + 1) & mask;
    d->index[slot] = entry + 1;
}

void VJsonObject::rebuildIndex()
{
    const std::size_t count = d->entries.size();
    d->index.clear();
    if (count <= LINEAR_SEARCH_LIMIT)
        return;
    std::size_t capacity = 32;
    while (capacity < count * 2)
        capacity *= 2;
    d->index.assign(capacity, 0);
    for (std::size_t i = 0; i < count; ++i)
        addToIndex(std::uint32_t(i));
}

VJsonObject::Entry& VJsonObject::append(QString&& key, VJsonValue&& value)
{
    if (!d) {
        d = std::make_unique<Data>();
        d->entries.reserve(LINEAR_SEARCH_LIMIT); // most objects are small: one allocation for them
    }
    if (d->ascending && !d->entries.empty() && !keyLess(d->entries.back().key, key))
        d->ascending = false;
    d->entries.push_back(Entry{std::move(key), std::move(value)});
    const std::size_t count = d->entries.size();
    if (count > LINEAR_SEARCH_LIMIT) {
        if (count * 2 > d->index.size())
            rebuildIndex();
        else
            addToIndex(std::uint32_t(count - 1));
    }
    return d->entries.back();
}

VJsonValue VJsonObject::value(const QString& key) const
{
    return value(key, VJsonValue());
}

VJsonValue VJsonObject::value(const QString& key, const VJsonValue& defaultValue) const
{
    const qsizetype i = indexOf(key);
    return i < 0 ? defaultValue : d->entries[std::size_t(i)].value;
}

VJsonValue& VJsonObject::operator[](const QString& key)
{
    const qsizetype i = indexOf(key);
    if (i >= 0)
        return d->entries[std::size_t(i)].value;
    return append(QString(key), VJsonValue()).value;
}

VJsonObject::iterator VJsonObject::insert(const QString& key, const VJsonValue& value)
{
    return emplace(QString(key), VJsonValue(value));
}

VJsonObject::iterator VJsonObject::emplace(QString&& key, VJsonValue&& value)
{
    const qsizetype i = indexOf(key);
    if (i >= 0) {
        Entry& entry = d->entries[std::size_t(i)];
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
    d->entries.erase(d->entries.begin() + i); // keeps the order, and so `ascending`
    if (!d->index.empty())
        rebuildIndex();
    return 1;
}

QStringList VJsonObject::keys() const
{
    QStringList result;
    if (!d)
        return result;
    result.reserve(qsizetype(d->entries.size()));
    for (const Entry& entry : d->entries)
        result.append(entry.key);
    return result;
}

VJsonObject::iterator VJsonObject::find(const QString& key)
{
    const qsizetype i = indexOf(key);
    return i < 0 ? end() : iterator(d->entries.data() + i);
}

VJsonObject::const_iterator VJsonObject::constFind(const QString& key) const
{
    const qsizetype i = indexOf(key);
    return i < 0 ? constEnd() : const_iterator(d->entries.data() + i);
}
