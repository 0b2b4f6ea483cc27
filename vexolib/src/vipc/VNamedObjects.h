#pragma once

#include "VexoLibExport.h"

#include <QString>

// Machine-wide named objects: semaphores (VNamedSemaphore), events
// (VNamedEvent) and shared memory segments (VNamedSegment).
//
// An object exists while some process holds a handle to it. The last holder
// to close its handle removes the object's file; a file whose holders all
// died or ended without closing is removed by the next process that opens or
// creates an object in the same directory, and an object found that way is
// never reused as it was. A handle inherited through fork() (without exec)
// belongs to the process that opened it: the child closing its copy changes
// nothing for the others.
//
// Processes of one user find each other's objects by name in a private
// directory: the one set with setDirectory(), else the one named by the
// environment variable VEXO_NAMED_OBJECTS_DIR, else /dev/shm/vexo-<euid>.
// It is created 0700 when missing, and refused when it is a symbolic link,
// belongs to another user or is writable by group or others (the error names
// the directory, its owner and the variable). Objects are created with the
// permissions their creator passes (0660 unless stated), whatever the umask;
// their memory is reserved when they are created, so a full file system
// fails the creation instead of a later access.
//
// Names are file names: they must not contain '/' and must not be empty.
class VEXOLIB_EXPORT VNamedObjects
{
public:
    // The environment variable that chooses the directory of a process
    // that did not call setDirectory().
    static constexpr const char* directoryVariable = "VEXO_NAMED_OBJECTS_DIR";

    // Sets the directory of the objects opened afterwards by this process
    // (and by children forked afterwards). An empty path restores the
    // default. Thread-safe.
    static void setDirectory(const QString& path);
    static QString directory();
    // VEXO_NAMED_OBJECTS_DIR when set and not empty, else
    // /dev/shm/vexo-<euid>.
    static QString defaultDirectory();
};
