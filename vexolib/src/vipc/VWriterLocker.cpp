/*
 * Takes the gate and then all of the readers' units in the constructor, and gives back in reverse
 * order in the destructor what the two flags say was acquired.
 */
#include "VWriterLocker.h"

#include "VDebug.h"
#include "VOneLockSemaphore.h"

VWriterLocker::VWriterLocker(VSemaphore* readers, VOneLockSemaphore* gate)
    : _readers(readers), _gate(gate)
{
    _gateHeld = _gate->acquire(1);
    // A locker that fails here never asks for the readers' units.
    if (!_gateHeld) {
        vDebug1(VDebug::STDERR) << "VWriterLocker : Error getting writer semaphore" << flush;
        return;
    }
    _readersHeld = _readers->acquire(_readers->getMaxCount());
    if (!_readersHeld)
        vDebug1(VDebug::STDERR) << "VWriterLocker : Error getting semaphore" << flush;
}

VWriterLocker::~VWriterLocker()
{
    if (_readersHeld && !_readers->release(_readers->getMaxCount()))
        vDebug1(VDebug::STDERR) << "~VWriterLocker : Error releasing semaphore" << flush;
    if (_gateHeld && !_gate->release(1))
        vDebug1(VDebug::STDERR) << "~VWriterLocker : Error releasing writer semaphore" << flush;
}
