/*
 * Ties one unit of the readers' semaphore to a scope: the constructor waits for it, and the
 * destructor gives it back only if it was obtained, so a failed locker cannot raise the count.
 */
#include "VReaderLocker.h"

#include "VDebug.h"
#include "VSemaphore.h"

VReaderLocker::VReaderLocker(VSemaphore* readers, VOneLockSemaphore* gate)
    : _readers(readers), _gate(gate)
{
    _readersHeld = _readers->acquire(1);
    if (!_readersHeld)
        vDebug1(VDebug::STDERR) << "VReaderLocker : Error getting semaphore" << flush;
}

VReaderLocker::~VReaderLocker()
{
    if (_readersHeld && !_readers->release(1))
        vDebug1(VDebug::STDERR) << "VReaderLocker : Error releasing semaphore" << flush;
}
