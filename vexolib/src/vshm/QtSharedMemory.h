#pragma once

#include "VDebug.h"
#include "VexoLibExport.h"

#include <QString>

#include <memory>

class VNamedSegment;
class VNamedSemaphore;

// A keyed shared memory segment with an attachment count and a lock that
// serialises attach, detach and destroy across processes.
//
// The segment lives in the named objects of VNamedObjects under the name
// "qtsharedmemory-" followed by two lower-case hexadecimal digits per key
// character (the low 8 bits of its code); a second, 8-byte segment of that
// name followed by "-refcount" holds the attachment count and the segment's
// size (two little-endian signed 32-bit integers). The lock is a count-1
// named semaphore named the same way from the key followed by "-lock"; a
// holder that dies gives it back. Attachers also hold one unit each of a
// semaphore named after the key followed by "-attachments", so attachers
// that died stop counting.
//
// A segment exists while some object holds its handles (from create() or
// attach() until destroy() or destruction).
//
// lock() is recursive per object, not per thread; an object belongs to one
// thread at a time.
class VEXOLIB_EXPORT QtSharedMemory
{
public:
    enum AccessMode { ReadOnly = 0, ReadWrite = 1 };
    enum DestroyMode { DestroyLocked = 0, DestroyUnlocked = 1, DestroyWhenDetached = 2 };
    enum Error {
        NoError = 0,
        InvalidSize = 2,
        NotFound = 3,
        AlreadyExists = 4,
        NotAttached = 5,
        LockError = 7,
        PermissionDenied = 8,
        UnknownError = 9,
    };

    static const VDebug::StreamId LOG;

    QtSharedMemory();
    explicit QtSharedMemory(const QString& key);
    ~QtSharedMemory();
    QtSharedMemory(const QtSharedMemory&) = delete;
    QtSharedMemory& operator=(const QtSharedMemory&) = delete;

    // Drops this object's handles and takes another key.
    void setKey(const QString& key);
    QString key() const { return _key; }

    // Creates the segment (zero-filled) without attaching it; fails with
    // AlreadyExists when a segment of this key exists.
    bool create(int size);
    bool attach(AccessMode mode = ReadWrite);
    bool detach();
    bool destroy(DestroyMode mode = DestroyLocked);

    bool lock();
    // Gives back one level of lock(); false, changing nothing, when this
    // object does not hold the lock.
    bool unlock();

    void* data() const { return _data; }
    int size() const { return _size; }
    bool isValid() const;
    bool exists() const;
    // The processes attached (this object included when attached).
    int numAttachments();
    // The data segment handle: non-null while this object holds it.
    const VNamedSegment* handle() const;
    bool markForDeletion() { return true; }

    Error error() const { return _error; }
    QString errorString() const { return _errorString; }

    // The name of the data segment for `key`, and the names derived from it.
    static QString segmentName(const QString& key);

private:
    struct Handles;

    void setError(Error error, const QString& text);
    void clearError();
    void closeHandles();
    bool openLock();
    // The attachers alive now; -1 when unknown. REQUIRES: the lock held.
    int liveAttachers();
    bool releaseLock();

    Error _error = PermissionDenied;
    QString _errorString;
    void* _data = nullptr;
    int _size = 0;
    QString _key;
    int _lockDepth = 0;
    std::unique_ptr<Handles> _handles;
    QString _dataName;
    QString _refcountName;
    qint32* _refcount = nullptr;
};
