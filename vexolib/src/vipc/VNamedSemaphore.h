#pragma once

#include "VexoLibExport.h"

#include <QString>

#include <memory>
#include <sys/types.h>

class VNamedObjectUnix;

// A handle to a machine-wide counting semaphore (see VNamedObjects).
//
// The first handle creates the semaphore with `initialCount` free units and
// a ceiling of `maxCount`; later handles open it as it is. Units taken
// through a handle and not released return to the semaphore when that handle
// closes or its process dies, so a holder killed with SIGKILL cannot block
// the others. A unit may be released through another handle than the one
// that took it (of this process or another): it then no longer counts as
// held by the first, and the count never exceeds `maxCount`.
//
// A child forked (and not exec'd) while a handle is open shares the handle
// of the process that opened it: the child closing its copy gives nothing
// back, and the handle's units come back when the opener closes it, or once
// both processes are gone.
//
// A handle may be used by several threads at once.
class VEXOLIB_EXPORT VNamedSemaphore
{
public:
    VNamedSemaphore(const QString& name, quint32 initialCount, quint32 maxCount,
                    mode_t permissions = 0660);
    ~VNamedSemaphore();
    VNamedSemaphore(const VNamedSemaphore&) = delete;
    VNamedSemaphore& operator=(const VNamedSemaphore&) = delete;

    bool isOk() const;
    // Why the latest failure happened, with the object's name and the
    // system's error text; empty while nothing failed.
    QString errorString() const;
    QString name() const;
    // True when this handle created the semaphore; false when it opened one
    // that some process held already.
    bool created() const;

    // Takes `n` units one at a time, waiting without limit for each.
    bool acquire(quint32 n);
    // Takes `n` units only if all are free now; otherwise takes none.
    bool tryAcquire(quint32 n);
    // Gives back `n` units; fails, changing nothing, when the count would
    // exceed the maximum.
    bool release(quint32 n);
    // The number of free units; -1 when the handle is not usable.
    qint64 currentCount();
    quint32 maxCount() const;

private:
    std::unique_ptr<VNamedObjectUnix> _object;
};
