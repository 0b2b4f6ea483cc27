/*
 * Formats the current time under one mutex that callers can also hold.
 */
#include "LocalTime.h"

#include <QDateTime>
#include <QLocale>

#include <mutex>

namespace {
std::mutex& localTimeLock()
{
    // Never deleted, so it stays usable during static destruction.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
} // namespace

QString localTimeText(const QString& format)
{
    std::lock_guard<std::mutex> locker(localTimeLock());
    return QLocale::c().toString(QDateTime::currentDateTime(), format);
}

// Not recursive: the holding thread must not call localTimeText() before unlocking.
void lockLocalTime()
{
    localTimeLock().lock();
}

void unlockLocalTime()
{
    localTimeLock().unlock();
}
