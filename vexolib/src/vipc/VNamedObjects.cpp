/*
 * Keeps one process-wide directory override behind a mutex and works out the effective directory
 * on each query, so a changed override or environment variable shows up in the next call.
 */
#include "VNamedObjects.h"

#include <QFile>

#include <mutex>
#include <unistd.h>

namespace {

std::mutex& directoryMutex()
{
    // Allocated once and not freed, so code that runs during static destruction can still lock it.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

QString& configuredDirectory()
{
    static QString* path = new QString;
    return *path;
}

} // namespace

void VNamedObjects::setDirectory(const QString& path)
{
    std::lock_guard<std::mutex> locker(directoryMutex());
    configuredDirectory() = path;
}

QString VNamedObjects::directory()
{
    std::lock_guard<std::mutex> locker(directoryMutex());
    const QString path = configuredDirectory();
    return path.isEmpty() ? defaultDirectory() : path;
}

QString VNamedObjects::defaultDirectory()
{
    const QByteArray chosen = qgetenv(directoryVariable);
    if (!chosen.isEmpty())
        return QFile::decodeName(chosen);
    return QStringLiteral("/dev/shm/vexo-%1").arg(::geteuid());
}
