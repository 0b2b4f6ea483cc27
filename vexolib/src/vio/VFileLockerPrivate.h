#pragma once

#include "VMutex.h"
#include "VexoLibExport.h"

#include <atomic>
#include <pthread.h>

// Shared and exclusive locks on a lock file, across processes (flock(2)).
// The lock file is created (0660 less the umask) on first use. Within the
// process, the lock is held by one thread at a time: readLock()/writeLock()
// and the matching unlock() must come from the same thread. That thread may
// lock again: the inner lock changes the lock's kind, and every unlock()
// releases the file lock.
class VEXOLIB_EXPORT VFileLockerPrivate
{
public:
    // `fileName` is borrowed and must outlive the locker.
    explicit VFileLockerPrivate(const char* fileName);
    VFileLockerPrivate(const VFileLockerPrivate&) = delete;
    VFileLockerPrivate& operator=(const VFileLockerPrivate&) = delete;
    ~VFileLockerPrivate();

    // Each answers false, logging on standard error, when the lock file
    // cannot be opened or locked. unlock() also answers false, changing
    // nothing, when the calling thread holds no lock (none was taken, or
    // taking it failed).
    bool readLock();
    bool writeLock();
    bool unlock();

    // Opens the lock file if needed; its descriptor, or -1.
    int openLockFile();

private:
    bool lock(int operation);

    const char* _fileName;
    int _fd = -1;
    VMutex _mutex;
    // The thread holding the lock and how often it locked; guarded by _mutex
    // for writes, read by any thread to learn whether it is the holder.
    std::atomic<pthread_t> _holder{pthread_t{}};
    std::atomic<int> _depth{0};
};
