/*
 * Wraps a recursive pthread mutex and keeps the lock depth and owner beside it, which lock() and
 * unlock() use to detect misuse. Both are written only while the mutex is held. They are atomic
 * because the checks and toString() may read them without holding it.
 */
#include "VMutex.h"

#include "SystemError.h"
#include "VAssert.h"

namespace {

std::atomic<bool> _ignoreErrorsInDtor{false};

QByteArray counterMessage(int counter)
{
    return QStringLiteral("Illegal counter value: %1").arg(counter).toUtf8();
}

} // namespace

VMutex::VMutex()
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&_mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

VMutex::VMutex(const VMutex&)
    : VMutex()
{
}

VMutex::~VMutex()
{
    pthread_mutex_destroy(&_mutex);
}

void VMutex::lock()
{
    const int counter = _lockCounter.load();
    V_ASSERT_MSG(_lockCounter >= 0, counterMessage(counter).constData());
    const int rc = pthread_mutex_lock(&_mutex);
    V_ASSERT_MSG(rc == 0, systemErrorText(rc).toUtf8().constData());
    _owner.store(pthread_self());
    ++_lockCounter;
}

void VMutex::unlock()
{
    const int counter = _lockCounter.load();
    // Checked before the owner, so that an unlock at depth 0 is reported by its counter value.
    V_ASSERT_MSG(_lockCounter > 0, counterMessage(counter).constData());
    V_ASSERT_MSG(pthread_equal(_owner.load(), pthread_self()),
                 "VMutex::unlock by a thread that does not hold it");
    // Depth and owner must be settled before the release, after which another thread may set them.
    if (--_lockCounter == 0)
        _owner.store(0);
    pthread_mutex_unlock(&_mutex);
}

QString VMutex::toString() const
{
    return QStringLiteral("instance of VMutex: lockCounter %1").arg(_lockCounter.load());
}

void VMutex::setIgnoreErrorsInDtor(bool ignore)
{
    _ignoreErrorsInDtor.store(ignore);
}
