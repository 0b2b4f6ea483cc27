/*
 * Moves a log file aside by renaming it once it has reached a size, either on request or from a
 * background loop. The constructor fixes the path and claims it in a process-wide set guarded by a
 * mutex. After start(), the task's thread calls rotateLog(true), then waits out the interval on a
 * condition variable. The rotator must outlive that thread, which reads its fields through a plain
 * pointer.
 */
#include "VPeriodicLogRotator.h"

#include "LocalTime.h"
#include "VException.h"
#include "VFileRename.h"
#include "VMutex.h"
#include "VThread.h"

#include <QDir>

#include <cerrno>
#include <condition_variable>
#include <mutex>

const QString VPeriodicLogRotator::_fileExtension = QStringLiteral(".log");
// Process-wide and never freed: rotators may outlive static destruction.
QSet<QString>* VPeriodicLogRotator::_registeredFileNames = new QSet<QString>;
VMutex* VPeriodicLogRotator::_mutex = new VMutex;

// The rotation thread. Sleeps on a condition variable rather than
// VThread::sleep so that the rotator's destructor ends it at once.
class VPeriodicLogRotator::LogRotationTask : public VThread
{
public:
    explicit LogRotationTask(VPeriodicLogRotator* rotator) : VThread("thread"), _rotator(rotator) {}

    // The flag is set under the lock, so run() cannot test it, miss the notification and then
    // sleep a whole interval. join() also waits for a rotation in progress.
    ~LogRotationTask() override
    {
        {
            std::lock_guard<std::mutex> lock(_wakeLock);
            _stopping = true;
        }
        _wake.notify_all();
        join();
    }

    void run() override
    {
        std::unique_lock<std::mutex> lock(_wakeLock);
        while (!_stopping) {
            // Rotating without the lock lets the destructor set the flag meanwhile; the predicate
            // below then ends the wait at once.
            lock.unlock();
            _rotator->rotateLog(true);
            lock.lock();
            _wake.wait_for(lock, std::chrono::seconds(_rotator->_intervalSeconds),
                           [this] { return _stopping; });
        }
    }

private:
    VPeriodicLogRotator* _rotator;
    std::mutex _wakeLock;
    std::condition_variable _wake;
    bool _stopping = false;
};

VPeriodicLogRotator::VPeriodicLogRotator(VDebug::StreamId stream, const QString& directory,
                                         const QString& baseName, qint64 sizeThresholdKB,
                                         quint32 intervalSeconds)
    : _stream(stream),
      _baseName(baseName),
      _directory(directory),
      _sizeThresholdKB(sizeThresholdKB),
      _intervalSeconds(intervalSeconds)
{
    if (_baseName.endsWith(_fileExtension))
        _baseName.chop(_fileExtension.size());
    _logFile.setFile(_directory + QDir::separator() + _baseName + _fileExtension);
    // With caching on, QFileInfo would keep answering exists() and size() from an earlier look at
    // the file.
    _logFile.setCaching(false);

    const QString absolute = _logFile.absoluteFilePath();
    _mutex->lock();
    const bool taken = _registeredFileNames->contains(absolute);
    if (!taken)
        _registeredFileNames->insert(absolute);
    // Unlocked by hand before the throw, which would otherwise leave the mutex held.
    _mutex->unlock();
    if (taken)
        throw VException(QStringLiteral("File \"%1\" is already handled by a log rotator").arg(absolute));
}

// Defined here because unique_ptr needs the complete LogRotationTask. As the last member, _task is
// destroyed first, so the thread has ended before the other fields go.
VPeriodicLogRotator::~VPeriodicLogRotator() = default;

void VPeriodicLogRotator::start()
{
    if (_task)
        return;
    _task = std::make_unique<LogRotationTask>(this);
    _task->start();
}

QString VPeriodicLogRotator::backupBaseName() const
{
    return _directory + QDir::separator() + _baseName + QLatin1Char('_')
           + localTimeText(QStringLiteral("ddMMyy_hhmmss"));
}

bool VPeriodicLogRotator::rotateLog(bool checkSize)
{
    if (!_logFile.exists())
        return false;
    if (checkSize && _logFile.size() < _sizeThresholdKB * 1024)
        return false;

    const QString base = backupBaseName();
    QString backup = base + _fileExtension;
    int error = vRenameNoReplace(_logFile.filePath(), backup);
    // Tries the plain name, then "_1" to "_999", all with the same time stamp; errors other than
    // EEXIST end the search.
    for (int n = 1; error == EEXIST && n < 1000; ++n) {
        backup = base + QLatin1Char('_') + QString::number(n) + _fileExtension;
        error = vRenameNoReplace(_logFile.filePath(), backup);
    }
    if (error == 0)
        return true;
    // A log removed by someone else in the meantime is no failure.
    if (error == ENOENT && !_logFile.exists())
        return false;

    VDebug line = vDebugWarning(_stream);
    line << "[" << __FILE__ << ":" << __LINE__ << "(" << "VPeriodicLogRotator::rotateLog" << ")"
         << "]" << "failed to rename" << _logFile.filePath() << "to" << backup << flush;
    line << "rotation of log failed" << flush;
    return false;
}
