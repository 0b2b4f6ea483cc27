#include "VSemaphoreImpl.h"

#include "VDebug.h"
#include "VNamedSemaphore.h"

#include <QSet>

#include <climits>
#include <mutex>
#include <vector>

namespace {

// Handles whose last VSemaphoreImpl went away without remove(): they stay
// open until the process ends, as long as nobody removes them.
struct KeptHandles
{
    std::mutex mutex;
    std::vector<std::shared_ptr<VNamedSemaphore>> handles;

    void keep(const std::shared_ptr<VNamedSemaphore>& handle)
    {
        std::lock_guard<std::mutex> locker(mutex);
        for (const auto& kept : handles) {
            if (kept == handle)
                return;
        }
        handles.push_back(handle);
    }

    void forget(const std::shared_ptr<VNamedSemaphore>& handle)
    {
        std::lock_guard<std::mutex> locker(mutex);
        std::erase(handles, handle);
    }
};

KeptHandles& keptHandles()
{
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
    : _maxCount(count), _name(QString::fromLocal8Bit(name))
{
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
        if (_handle)
            keptHandles().keep(_handle);
        _maxCount = other._maxCount;
        _handle = other._handle;
        _name = other._name;
        _error = other._error;
    }
    return *this;
}

VSemaphoreImpl::~VSemaphoreImpl()
{
    if (_handle)
        keptHandles().keep(_handle);
}

bool VSemaphoreImpl::isOk() const
{
    return _handle != nullptr;
}

void VSemaphoreImpl::remove()
{
    if (!_handle)
        return;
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
