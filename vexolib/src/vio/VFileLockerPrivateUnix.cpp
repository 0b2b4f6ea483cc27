/*
 * Combines a mutex for the threads sharing one locker with flock() for other processes. A
 * successful lock() leaves the mutex held, and unlock() gives it back after changing the file lock
 * and the holder record. The descriptor is opened once and kept until destruction.
 */
#include "VFileLockerPrivate.h"

#include "SystemError.h"
#include "VDebug.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

VFileLockerPrivate::VFileLockerPrivate(const char* fileName)
    : _fileName(fileName)
{
}

VFileLockerPrivate::~VFileLockerPrivate()
{
    if (_fd >= 0)
        ::close(_fd);
}

int VFileLockerPrivate::openLockFile()
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    if (_fd < 0)
        _fd = ::open(_fileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    return _fd;
}

bool VFileLockerPrivate::lock(int operation)
{
    _mutex.lock();
    if (openLockFile() < 0) {
        vDebugError(VDebug::STDERR) << "VFileLockerPrivate: cannot open the lock file" << _fileName
                                    << ":" << systemErrorText(errno) << flush;
        _mutex.unlock();
        return false;
    }
    int rc;
    // Without LOCK_NB the call waits, and a signal handler can interrupt that wait.
    while ((rc = ::flock(_fd, operation)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        vDebugError(VDebug::STDERR) << "VFileLockerPrivate: cannot lock" << _fileName << ":"
                                    << systemErrorText(errno) << flush;
        _mutex.unlock();
        return false;
    }
    // Recorded only after flock() succeeded, so unlock() after a failed lock finds no holder.
    _holder.store(pthread_self());
    ++_depth;
    return true;
}

bool VFileLockerPrivate::readLock()
{
    return lock(LOCK_SH);
}

bool VFileLockerPrivate::writeLock()
{
    return lock(LOCK_EX);
}

bool VFileLockerPrivate::unlock()
{
    // Without a lock of this thread to give up (none taken, or the lock
    // failed) there is nothing to undo.
    if (_depth.load() == 0 || !pthread_equal(_holder.load(), pthread_self())) {
        vDebugError(VDebug::STDERR) << "VFileLockerPrivate: unlock of" << _fileName
                                    << "without a lock held by this thread" << flush;
        return false;
    }
    // Must happen before the mutex is released, or it could erase the next thread's record.
    if (--_depth == 0)
        _holder.store(pthread_t{});
    const bool ok = _fd >= 0 && ::flock(_fd, LOCK_UN) == 0;
    if (!ok)
        vDebugError(VDebug::STDERR) << "VFileLockerPrivate: cannot unlock" << _fileName << flush;
    _mutex.unlock();
    return ok;
}
