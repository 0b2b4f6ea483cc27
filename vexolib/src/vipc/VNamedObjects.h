#pragma once

#include "VexoLibExport.h"

#include <QString>

// Machine-wide named objects: semaphores (VNamedSemaphore), events
// (VNamedEvent) and shared memory segments (VNamedSegment).
//
// An object exists while some process holds a handle to it and vanishes when
// the last handle closes, whether the holder closed it or died. Processes of
// one user find each other's objects by name in a private directory, by
// default /dev/shm/vexo-<euid>: it is created 0700 when missing, and refused
// when it is a symbolic link, belongs to another user or is writable by group
// or others. Objects are created with the permissions their creator passes
// (0660 unless stated), whatever the umask.
//
// Names are file names: they must not contain '/' and must not be empty.
class VEXOLIB_EXPORT VNamedObjects
{
public:
    // Sets the directory of the objects opened afterwards by this process
    // (and by children forked afterwards). An empty path restores the
    // default. Thread-safe.
    static void setDirectory(const QString& path);
    static QString directory();
    static QString defaultDirectory();
};
