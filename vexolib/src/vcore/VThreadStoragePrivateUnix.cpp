/*
 * Maps integer keys to pthread thread-local keys and counts the objects that use each one.
 * Constructors and assignment go through acquireKey() and the destructor through releaseKey(),
 * both under the mutex of one process-wide table. data() and setData() use the index stored in the
 * object and take no lock. Objects with equal keys therefore share one slot per thread.
 */
#include "VThreadStoragePrivate.h"

#include "SystemError.h"
#include "VAssert.h"
#include "VException.h"
#include "VMutex.h"

#include <QHash>

#include <mutex>

namespace {

struct KeyTable
{
    VMutex _mutex;
    QHash<int, pthread_key_t> _keys;
    QHash<pthread_key_t, int> _usersPerKey;
};

KeyTable& keyTable()
{
    // Never deleted, so a storage object destroyed during static destruction can still release its
    // key.
    static KeyTable* table = new KeyTable;
    return *table;
}

} // namespace

pthread_key_t VThreadStoragePrivate::acquireKey(int key)
{
    KeyTable& t = keyTable();
    std::lock_guard<VMutex> locker(t._mutex);
    const auto it = t._keys.constFind(key);
    if (it != t._keys.constEnd()) {
        V_ASSERT(t._usersPerKey.value(it.value()) > 0);
        ++t._usersPerKey[it.value()];
        return it.value();
    }
    pthread_key_t index;
    // With no destructor function, a value left in the slot is not freed when its thread ends.
    const int rc = pthread_key_create(&index, nullptr);
    if (rc != 0)
        throw VException(QStringLiteral("pthread_key_create failed: %1").arg(systemErrorText(rc)));
    t._keys.insert(key, index);
    t._usersPerKey.insert(index, 1);
    return index;
}

void VThreadStoragePrivate::releaseKey(int key)
{
    KeyTable& t = keyTable();
    std::lock_guard<VMutex> locker(t._mutex);
    const auto it = t._keys.constFind(key);
    V_ASSERT(it != t._keys.constEnd());
    // Copied out because removing the entry below invalidates the iterator.
    const pthread_key_t index = it.value();
    if (--t._usersPerKey[index] == 0) {
        t._usersPerKey.remove(index);
        t._keys.remove(key);
        pthread_key_delete(index);
    }
}

VThreadStoragePrivate::VThreadStoragePrivate(int key)
    : _pkey(key), _tlsIndex(acquireKey(key))
{
}

VThreadStoragePrivate::VThreadStoragePrivate(const VThreadStoragePrivate& other)
    : _pkey(other._pkey), _tlsIndex(acquireKey(other._pkey))
{
}

VThreadStoragePrivate& VThreadStoragePrivate::operator=(const VThreadStoragePrivate& other)
{
    if (this != &other && _pkey != other._pkey) {
        // Acquired before the old key is released: if this throws, the object still holds its old
        // key.
        const pthread_key_t index = acquireKey(other._pkey);
        releaseKey(_pkey);
        _pkey = other._pkey;
        _tlsIndex = index;
    }
    return *this;
}

VThreadStoragePrivate::~VThreadStoragePrivate()
{
    releaseKey(_pkey);
}

void* VThreadStoragePrivate::data() const
{
    return pthread_getspecific(_tlsIndex);
}

void VThreadStoragePrivate::setData(const void* value)
{
    const int rc = pthread_setspecific(_tlsIndex, value);
    if (rc != 0)
        throw VException(QStringLiteral("pthread_setspecific failed: %1").arg(systemErrorText(rc)));
}
