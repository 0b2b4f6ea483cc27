#pragma once

#include "VDebug.h"
#include "VexoLibExport.h"

#include <QFileInfo>
#include <QSet>
#include <QString>

#include <memory>

class VMutex;

// Renames "<directory>/<base name>.log" to a time-stamped backup
// "<base name>_<ddMMyy_hhmmss>.log" whenever it has grown to a size, looked
// at every few seconds from a thread of its own ("thread").
//
// A backup never replaces an existing file: when the name is taken (two
// rotations within a second) the next free one "…_<hhmmss>_<n>.log" is used.
// After a rotation the log's name is free; VDebug streams writing to it
// notice the rename at their next line and create it anew, so no line is
// lost (other writers keep appending to the backup until they reopen).
//
// One rotator per file and process: a second one for the same file throws
// VException, also after the first is destroyed. Destroying a rotator stops
// and joins its thread.
class VEXOLIB_EXPORT VPeriodicLogRotator
{
public:
    // Throws VException when the file is handled by a rotator already.
    VPeriodicLogRotator(VDebug::StreamId stream, const QString& directory,
                        const QString& baseName, qint64 sizeThresholdKB,
                        quint32 intervalSeconds);
    ~VPeriodicLogRotator();
    VPeriodicLogRotator(const VPeriodicLogRotator&) = delete;
    VPeriodicLogRotator& operator=(const VPeriodicLogRotator&) = delete;

    // Starts the thread: rotateLog(true), then a pause of the interval, until
    // the rotator is destroyed. A second call does nothing.
    void start();
    // Rotates now; with `checkSize`, only when the log holds at least the
    // threshold (in KiB, 1024 bytes). A missing log is left alone. Rename
    // failures are logged at WARNING on the rotator's stream. Answers
    // whether the log was renamed.
    bool rotateLog(bool checkSize);

    // The log's path and the backup name a rotation now would start from.
    QString logPath() const { return _logFile.filePath(); }
    QString backupBaseName() const;

    static const QString _fileExtension;

private:
    class LogRotationTask;

    VDebug::StreamId _stream;
    QFileInfo _logFile;
    QString _baseName;
    QString _directory;
    qint64 _sizeThresholdKB;
    quint32 _intervalSeconds;
    std::unique_ptr<LogRotationTask> _task;

    static QSet<QString>* _registeredFileNames;
    static VMutex* _mutex;
};
