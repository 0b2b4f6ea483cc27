#pragma once

#include "VexoLibExport.h"

#include <QByteArray>

// Whole-file helpers on file descriptors, used by the disk storage for its
// entry files. Stateless: construction, copying and destruction do nothing,
// and one object may be used from any number of threads at once.
//
// Descriptors are passed in by the caller, who owns them; -1 means "no
// descriptor". Nothing here closes a descriptor it did not open.
class VEXOLIB_EXPORT VFileSystemImpl
{
public:
    // True when `path` exists and the process may both read and write it
    // (checked with the effective ids).
    bool checkAccess(const char* path) const;

    // True when the directory was created, or when `path` already names a
    // directory. Anything else in the way, or a failure, gives false.
    bool createDir(const char* path) const;

    // Creates the directories of `relative` (pieces separated by "/", empty
    // pieces skipped) below the existing directory `base` and answers the
    // full path: `base` followed by "/" and each piece. When base +
    // `relative` already exists, answers that concatenation unchanged.
    // Answers an empty byte array when `base` does not exist, when a
    // directory cannot be created, or when a piece is "." or "..", which
    // would lead outside `base`.
    QByteArray makePath(const QByteArray& base, const QByteArray& relative) const;

    // Reads the whole regular file open on `fd` from its first byte (the
    // descriptor's offset is neither used nor moved). Answers a buffer from
    // malloc, which the caller releases with free, and its length in
    // `*size`; an empty file gives a non-null buffer and size 0. Answers null
    // with `*size` = 0 when `fd` is -1, the descriptor is not a regular file,
    // the file is larger than 4 GiB - 1, it ends before its reported size,
    // or a read fails. A null `size` gives null.
    char* readFromFile(int fd, unsigned int* size) const;

    // Writes all `length` bytes at the descriptor's offset, resuming after
    // short writes and interrupted calls. Logs each failure at ERROR on
    // standard error and answers false; a failure may leave part of the data
    // written.
    bool writeToFile(int fd, const char* data, unsigned int length) const;
};
