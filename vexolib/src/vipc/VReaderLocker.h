#pragma once

#include "VexoLibExport.h"

class VSemaphore;
class VOneLockSemaphore;

// Holds one unit of the readers' semaphore for its lifetime; many readers
// may hold the lock together, across processes, while no writer holds it
// (see VWriterLocker). A failure is logged at DBG1 on standard error and
// leaves the locker unlocked. The semaphores are borrowed and must outlive
// the locker; a locker belongs to one thread.
class VEXOLIB_EXPORT VReaderLocker
{
public:
    // `gate` is not used by readers; it is taken for symmetry with
    // VWriterLocker.
    VReaderLocker(VSemaphore* readers, VOneLockSemaphore* gate);
    VReaderLocker(const VReaderLocker&) = delete;
    VReaderLocker& operator=(const VReaderLocker&) = delete;
    virtual ~VReaderLocker();

    bool isLocked() const { return _readersHeld; }

private:
    VSemaphore* _readers;
    VOneLockSemaphore* _gate;
    bool _readersHeld = false;
    bool _gateHeld = false;
};
