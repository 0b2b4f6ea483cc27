/*
 * Formats the current local time under a process-wide lock.
 */
#include "LocalTime.h"

#include <QDateTime>
#include <QLocale>

#include <mutex>

QString localTimeText(const QString& format)
{
    // Never deleted, so calls during static destruction still find it.
    static std::mutex* mutex = new std::mutex;
    std::lock_guard<std::mutex> locker(*mutex);
    return QLocale::c().toString(QDateTime::currentDateTime(), format);
}
