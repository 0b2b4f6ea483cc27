#pragma once

#include "VexoLibExport.h"

#include <QString>

#include <memory>

class VNamedSemaphore;

// A machine-wide counting semaphore (see VNamedObjects), opened by name.
// Failures are logged on standard error and answered with false, never
// thrown.
//
// Copies share one handle, reference-counted: remove() on one copy drops
// only that copy's use. Destroying the last copy does not close the handle:
// it stays open (and units taken through it stay taken) until remove() or
// the end of the process, and the next VSemaphoreImpl of the same name in
// this process takes that kept handle again instead of opening another.
// Units held by a process return to the semaphore when it dies.
//
// Thread safety: one object may be used by several threads; copies may live
// on different threads.
class VEXOLIB_EXPORT VSemaphoreImpl
{
public:
    // `count` is both the initial and the maximum count (0: no maximum). An
    // existing semaphore is opened with its counts as they are.
    VSemaphoreImpl(unsigned int count, const char* name);
    VSemaphoreImpl(unsigned int count, const char* name, quint16 permissions);
    VSemaphoreImpl(const VSemaphoreImpl& other);
    VSemaphoreImpl& operator=(const VSemaphoreImpl& other);
    virtual ~VSemaphoreImpl();

    // Takes `n` units, waiting without limit.
    bool acquire(unsigned int n);
    // Takes `n` units only if all are free now.
    bool tryAcquire(unsigned int n);
    bool release(unsigned int n);
    unsigned int getMaxCount() const { return _maxCount; }
    bool isOk() const;
    void remove();
    virtual QString errorString() const;
    // The number of free units; -1 when the semaphore is not usable.
    int getCurrentCount() const;

private:
    bool doAcquire(unsigned int n, bool blocking);

    unsigned int _maxCount;
    std::shared_ptr<VNamedSemaphore> _handle;
    QString _name;
    QString _directory;
    QString _error;
};
