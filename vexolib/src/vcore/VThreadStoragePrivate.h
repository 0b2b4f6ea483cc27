#pragma once

#include "VexoLibExport.h"

#include <pthread.h>

// A thread-local slot shared by every object built with the same user key:
// each thread sees its own value. The system key is created with the first
// object of a user key and deleted with the last one. Values are not
// destroyed by the slot. Objects may be built and destroyed on any thread.
class VEXOLIB_EXPORT VThreadStoragePrivate
{
public:
    // Throws VException when no system key is left.
    explicit VThreadStoragePrivate(int key);
    VThreadStoragePrivate(const VThreadStoragePrivate& other);
    VThreadStoragePrivate& operator=(const VThreadStoragePrivate& other);
    ~VThreadStoragePrivate();

    // The calling thread's value; null until it sets one.
    void* data() const;
    // Throws VException when the value cannot be stored.
    void setData(const void* value);

    int key() const { return _pkey; }

private:
    static pthread_key_t acquireKey(int key);
    static void releaseKey(int key);

    int _pkey;
    pthread_key_t _tlsIndex;
};
