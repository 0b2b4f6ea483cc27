/*
 * Converts between a file's modification time, Unix seconds and 100-nanosecond units since 1601.
 * The path overloads do the system call that needs a path and hand over to the overload taking a
 * stat record or a descriptor, so each rule sits in one place. Failures come back as -1 or false,
 * never as exceptions.
 */
#include "VFileTimeStamp.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

long VFileTimeStamp::getFileTimeStamp(const char* path)
{
    struct stat st;
    if (!path || ::stat(path, &st) != 0)
        return -1;
    return getFileTimeStamp(&st);
}

long VFileTimeStamp::getFileTimeStamp(const struct stat* st)
{
    return st ? static_cast<long>(st->st_mtim.tv_sec) : -1;
}

qint64 VFileTimeStamp::getFileTimeStamp(int fd)
{
    struct stat st;
    if (fd == -1 || ::fstat(fd, &st) != 0)
        return -1;
    const qint64 seconds = toFileTime(st.st_mtim.tv_sec);
    // Nanoseconds are cut down to whole units: 123456789 ns adds 1234567. The -1 must be passed on
    // before this sum, or it would look like a time.
    return seconds == -1 ? -1 : seconds + st.st_mtim.tv_nsec / 100;
}

bool VFileTimeStamp::setFileTimeStamp(const char* path, long t)
{
    if (!path)
        return false;
    // O_NONBLOCK: opening a FIFO must not wait for a reader.
    int fd;
    while ((fd = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd < 0)
        return false;
    const bool ok = setFileTimeStamp(fd, t);
    ::close(fd);
    return ok;
}

bool VFileTimeStamp::setFileTimeStamp(int fd, long t)
{
    if (fd == -1)
        return false;
    // Zero nanoseconds, so that reading the time back gives exactly toFileTime(t).
    const struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    return ::futimens(fd, times) == 0;
}

qint64 VFileTimeStamp::toFileTime(long t)
{
    qint64 units;
    // Either step can overflow: 922337203685 s survives the multiplication but not the added
    // offset. A real result is a multiple of 10000000, so -1 cannot be mistaken for one.
    if (__builtin_mul_overflow(static_cast<qint64>(t), FileTimeUnitsPerSecond, &units)
        || __builtin_add_overflow(units, FileTimeEpochOffset, &units))
        return -1;
    return units;
}
