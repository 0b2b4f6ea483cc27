#pragma once

#include "VexoLibExport.h"

class VSemaphore;
class VOneLockSemaphore;

// Holds the writers' gate and every unit of the readers' semaphore for its
// lifetime, so it excludes all readers and other writers, across processes.
// While it waits for the readers' units, new readers wait behind it. A
// failure is logged at DBG1 on standard error and leaves the locker
// unlocked. The semaphores are borrowed and must outlive the locker; a
// locker belongs to one thread.
class VEXOLIB_EXPORT VWriterLocker
{
public:
    VWriterLocker(VSemaphore* readers, VOneLockSemaphore* gate);
    VWriterLocker(const VWriterLocker&) = delete;
    VWriterLocker& operator=(const VWriterLocker&) = delete;
    virtual ~VWriterLocker();

    bool isLocked() const { return _readersHeld && _gateHeld; }

private:
    VSemaphore* _readers;
    VOneLockSemaphore* _gate;
    bool _readersHeld = false;
    bool _gateHeld = false;
};
