/*
 * Represents the running mark as the only unit of a semaphore: taken means marked. Every operation
 * first asks usable(), so a broken semaphore answers false.
 */
#include "VSingleInstanceChecker.h"

#include "VDebug.h"
#include "VSemaphore.h"

VSingleInstanceChecker::VSingleInstanceChecker(const QString& name)
    : _name(name), _semaphore(new VSemaphore(1, name))
{
}

VSingleInstanceChecker::~VSingleInstanceChecker()
{
    delete _semaphore;
}

bool VSingleInstanceChecker::usable()
{
    if (_semaphore->isOk())
        return true;
    vDebug1(VDebug::STDERR) << "Invalid semaphore" << flush;
    return false;
}

bool VSingleInstanceChecker::markAsRunning()
{
    return usable() && _semaphore->tryAcquire(1);
}

bool VSingleInstanceChecker::isAnotherRunning()
{
    if (!usable())
        return false;
    // Success proves the unit was free; it goes back at once, or the question itself would set the
    // mark.
    if (_semaphore->tryAcquire(1)) {
        _semaphore->release(1);
        return false;
    }
    return true;
}

bool VSingleInstanceChecker::markAsNotRunning()
{
    return usable() && _semaphore->release(1);
}
