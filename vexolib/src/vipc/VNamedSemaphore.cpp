/*
 * Passes each call on to a VNamedObjectUnix that the handle owns. The constructor makes that
 * object even when opening fails, so the methods need no null check and the failure shows through
 * isOk() and errorString().
 */
#include "VNamedSemaphore.h"

#include "VNamedObjectUnix.h"

VNamedSemaphore::VNamedSemaphore(const QString& name, quint32 initialCount, quint32 maxCount,
                                 mode_t permissions)
{
    VNamedObjectUnix::Parameters parameters{VNamedObjectUnix::Kind::Semaphore};
    parameters.permissions = permissions;
    parameters.initialCount = initialCount;
    parameters.maxCount = maxCount;
    _object = std::make_unique<VNamedObjectUnix>(name, parameters);
}

// Defined here because std::unique_ptr needs the complete type to delete it, and the header only
// declares it.
VNamedSemaphore::~VNamedSemaphore() = default;

bool VNamedSemaphore::isOk() const { return _object->isOk(); }
QString VNamedSemaphore::errorString() const { return _object->errorString(); }
QString VNamedSemaphore::name() const { return _object->name(); }
bool VNamedSemaphore::created() const { return _object->created(); }
bool VNamedSemaphore::acquire(quint32 n) { return _object->acquire(n, true); }
bool VNamedSemaphore::tryAcquire(quint32 n) { return _object->acquire(n, false); }
bool VNamedSemaphore::release(quint32 n) { return _object->release(n); }
qint64 VNamedSemaphore::currentCount() { return _object->currentCount(); }
quint32 VNamedSemaphore::maxCount() const { return static_cast<quint32>(_object->maxCount()); }
