/*
 * Wraps a shared semaphore handle and keeps it open beyond the wrapper's own life. Construction
 * first looks in a process-wide list for a handle with the same directory and name, and opens a
 * new one only when there is none. Destruction and assignment put the handle on that list, and
 * remove() takes it off. Units still taken therefore stay taken when a wrapper is destroyed
 * without remove().
 */
#include "VSemaphoreImpl.h"

#include "VDebug.h"
#include "VNamedObjects.h"
#include "VNamedSemaphore.h"

#include <QSet>

#include <climits>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

// Handles whose last VSemaphoreImpl went away without remove(): they stay
// open until the process ends, as long as nobody removes them. A new
// VSemaphoreImpl of the same name (in the same directory) takes the kept
// handle again, so that a semaphore constructed over and over keeps one
// handle open, not one per construction.
struct KeptHandles
{
    struct Entry
    {
        QString directory;
        QString name;
        pid_t opener;
        std::shared_ptr<VNamedSemaphore> handle;
    };
    std::mutex mutex;
    std::vector<Entry> entries;

    void keep(const std::shared_ptr<VNamedSemaphore>& handle, const QString& directory)
    {
        std::lock_guard<std::mutex> locker(mutex);
        // Copies share one handle and each of their destructors arrives here, as does a wrapper
        // that took a kept handle again. Comparing pointers keeps one entry per handle.
        for (const Entry& kept : entries) {
            if (kept.handle == handle)
                return;
        }
        entries.push_back(Entry{directory, handle->name(), ::getpid(), handle});
    }

    void forget(const std::shared_ptr<VNamedSemaphore>& handle)
    {
        std::lock_guard<std::mutex> locker(mutex);
        std::erase_if(entries, [&](const Entry& kept) { return kept.handle == handle; });
    }

    // A handle this process opened (not one inherited through fork()).
    std::shared_ptr<VNamedSemaphore> find(const QString& directory, const QString& name)
    {
        std::lock_guard<std::mutex> locker(mutex);
        const pid_t self = ::getpid();
        for (const Entry& kept : entries) {
            // An entry with another pid was made before a fork. Passing over it makes the child
            // open a handle of its own, whose units are accounted for apart from the parent's.
            if (kept.opener == self && kept.name == name && kept.directory == directory)
                return kept.handle;
        }
        return nullptr;
    }
};

KeptHandles& keptHandles()
{
    // Not destroyed at exit, so a static VSemaphoreImpl can still put its handle here from its
    // destructor.
    static KeptHandles* kept = new KeptHandles;
    return *kept;
}

void logInvalidHandle(const char* function, int line)
{
    vDebugError(VDebug::STDERR) << "[" << __FILE__ << ":" << line << "(" << function << ")"
                                << "]" << "invalid semaphore handle" << flush;
}

} // namespace

VSemaphoreImpl::VSemaphoreImpl(unsigned int count, const char* name)
    : VSemaphoreImpl(count, name, 0660)
{
}

VSemaphoreImpl::VSemaphoreImpl(unsigned int count, const char* name, quint16 permissions)
    : _maxCount(count), _name(QString::fromLocal8Bit(name)), _directory(VNamedObjects::directory())
{
    // On a hit, the count and permissions given here do not reach the handle, which keeps the
    // ceiling it was opened with.
    if ((_handle = keptHandles().find(_directory, _name)))
        return;
    // A count of 3 gives 3 free units of at most 3. A count of 0 gives none free but a ceiling of
    // INT_MAX, because with a ceiling of 0 no release() could ever succeed.
    auto handle = std::make_shared<VNamedSemaphore>(_name, count, count == 0 ? INT_MAX : count,
                                                    permissions);
    if (handle->isOk()) {
        _handle = handle;
    } else {
        _error = handle->errorString();
        vDebugError(VDebug::STDERR) << "VSemaphoreImpl : Could not create semaphore" << _name
                                    << ". Reason : " << _error << flush;
    }
}

VSemaphoreImpl::VSemaphoreImpl(const VSemaphoreImpl& other) = default;
VSemaphoreImpl& VSemaphoreImpl::operator=(const VSemaphoreImpl& other)
{
    if (this != &other) {
        // The old handle goes on the list before it is overwritten; dropping its last reference
        // would close it and give back its units.
        if (_handle)
            keptHandles().keep(_handle, _directory);
        _maxCount = other._maxCount;
        _handle = other._handle;
        _name = other._name;
        _directory = other._directory;
        _error = other._error;
    }
    return *this;
}

VSemaphoreImpl::~VSemaphoreImpl()
{
    if (_handle)
        keptHandles().keep(_handle, _directory);
}

bool VSemaphoreImpl::isOk() const
{
    return _handle != nullptr;
}

void VSemaphoreImpl::remove()
{
    if (!_handle)
        return;
    // Both references must go for the handle to close, and a copy that shares it still keeps it
    // open.
    keptHandles().forget(_handle);
    _handle.reset();
}

QString VSemaphoreImpl::errorString() const
{
    return _handle ? _handle->errorString() : _error;
}

int VSemaphoreImpl::getCurrentCount() const
{
    if (!_handle)
        return -1;
    const qint64 count = _handle->currentCount();
    // Larger counts are capped to fit an int, while the -1 of an unusable handle passes through.
    return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

bool VSemaphoreImpl::acquire(unsigned int n)
{
    return doAcquire(n, true);
}

bool VSemaphoreImpl::tryAcquire(unsigned int n)
{
    return doAcquire(n, false);
}

bool VSemaphoreImpl::doAcquire(unsigned int n, bool blocking)
{
    if (!_handle) {
        logInvalidHandle("VSemaphoreImpl::doAcquire", __LINE__);
        return false;
    }
    const bool taken = blocking ? _handle->acquire(n) : _handle->tryAcquire(n);
    // A failed tryAcquire() is an ordinary answer when units are busy, so only a failed blocking
    // call is logged.
    if (!taken && blocking) {
        vDebugError(VDebug::STDERR) << "VSemaphoreImpl::acquire error. Reason : "
                                    << _handle->errorString() << flush;
    }
    return taken;
}

bool VSemaphoreImpl::release(unsigned int n)
{
    if (!_handle) {
        logInvalidHandle("VSemaphoreImpl::release", __LINE__);
        return false;
    }
    if (!_handle->release(n)) {
        vDebugError(VDebug::STDERR) << "VSemaphoreImpl::release error. Reason : "
                                    << _handle->errorString() << flush;
        return false;
    }
    return true;
}
