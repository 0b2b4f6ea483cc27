#pragma once

#include "VexoLibExport.h"

#include <QString>

#include <memory>
#include <sys/types.h>

class VNamedObjectUnix;

// A handle to a machine-wide shared memory segment (see VNamedObjects). The
// creator's size holds; a later handle asking for more than exists fails.
// New segments are zero-filled. lock()/unlock() guard the data across
// processes with a lock that a dying holder cannot leave held.
class VEXOLIB_EXPORT VNamedSegment
{
public:
    // Whether the handle may create the segment, must create it (failing
    // when it exists) or must find it (failing when it does not exist).
    enum class Open { OrCreate, CreateNew, Existing };

    VNamedSegment(const QString& name, size_t size, mode_t permissions = 0660,
                  Open open = Open::OrCreate);
    ~VNamedSegment();
    VNamedSegment(const VNamedSegment&) = delete;
    VNamedSegment& operator=(const VNamedSegment&) = delete;

    bool isOk() const;
    QString errorString() const;
    // The errno behind the latest failure (EEXIST, ENOENT, ENOSPC...), or 0.
    int systemError() const;
    // True when some process holds a segment of that name.
    static bool exists(const QString& name);
    // True when this handle created the segment (and may initialise it).
    bool created() const;

    // Valid while this handle lives; null when the handle is not usable.
    void* data() const;
    size_t size() const;

    // Not recursive. lock() answers false when the handle is not usable.
    // After a holder died with the lock held, the next lock() succeeds and
    // previousHolderDied() answers true until the next lock().
    bool lock();
    void unlock();
    bool previousHolderDied() const;

private:
    std::unique_ptr<VNamedObjectUnix> _object;
};
