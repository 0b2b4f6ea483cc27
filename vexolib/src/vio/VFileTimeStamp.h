#pragma once

#include "VexoLibExport.h"

#include <QtGlobal>

struct stat;

// Reads and sets a file's modification time in Unix seconds. On Linux a
// `long` is 64 bits wide, so times after 2038-01-19 are represented; -1
// means "unknown".
//
// Only the modification (and access) time can be set; the creation time of
// a Linux file cannot. Setting an arbitrary time needs the file's owner (or
// CAP_FOWNER), not merely write access. All functions are thread-safe.
class VEXOLIB_EXPORT VFileTimeStamp
{
public:
    // Offset between 1601-01-01 and 1970-01-01 in 100-nanosecond units, and
    // the number of such units per second.
    static constexpr qint64 FileTimeEpochOffset = Q_INT64_C(116444736000000000);
    static constexpr qint64 FileTimeUnitsPerSecond = Q_INT64_C(10000000);

    // The modification time of `path` (symbolic links followed); -1 for a
    // null path or a file that cannot be examined.
    static long getFileTimeStamp(const char* path);
    // The modification time held in `st`; -1 for a null pointer.
    static long getFileTimeStamp(const struct stat* st);
    // The modification time of the file open on `fd` in 100-nanosecond
    // units since 1601-01-01 UTC; -1 for the descriptor -1 or when it cannot
    // be examined.
    static qint64 getFileTimeStamp(int fd);

    // Sets the access and modification times of the existing file `path` to
    // `t`. The file is opened for writing (never created) and set through
    // that descriptor. False when it cannot be opened or set.
    static bool setFileTimeStamp(const char* path, long t);
    // The same on an open descriptor; false for -1.
    static bool setFileTimeStamp(int fd, long t);

    // Unix seconds to 100-nanosecond units since 1601-01-01; -1 when the
    // result does not fit 64 bits.
    static qint64 toFileTime(long t);
};
