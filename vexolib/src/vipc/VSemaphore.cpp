/*
 * Checks the name, then passes each call to an implementation object that it owns and deletes.
 */
#include "VSemaphore.h"

#include "VException.h"
#include "VSemaphoreImpl.h"

#include <QRegularExpression>

VSemaphore::VSemaphore(unsigned int count, const QString& name)
    : _impl(nullptr), _name(name)
{
    static const QRegularExpression validName(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-zA-Z_\\.\\-]+")));
    // The pattern is anchored, so "job/1" is refused although "job" alone would match, and an
    // empty name fails because at least one character is needed. The check comes before the
    // allocation: a throwing constructor runs no destructor, so an object made earlier would leak.
    if (!validName.match(name).hasMatch())
        throw VException(QStringLiteral("VSemaphore: invalid semaphore name %1").arg(name));
    _impl = new VSemaphoreImpl(count, name.toLocal8Bit().constData(), 0660);
}

VSemaphore::~VSemaphore()
{
    delete _impl;
}

bool VSemaphore::acquire(unsigned int n) { return _impl->acquire(n); }
bool VSemaphore::tryAcquire(unsigned int n) { return _impl->tryAcquire(n); }
bool VSemaphore::release(unsigned int n) { return _impl->release(n); }
bool VSemaphore::isOk() const { return _impl->isOk(); }
unsigned int VSemaphore::getMaxCount() const { return _impl->getMaxCount(); }
int VSemaphore::getCurrentCount() const { return _impl->getCurrentCount(); }
QString VSemaphore::errorString() const { return _impl->errorString(); }
