#include "veLogger.h"

#include "veClock.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <unistd.h>

namespace {
// Process-wide, bumped for every backup name built.
std::atomic<unsigned int> g_rotationCounter{0};
constexpr int MaxBackupNameAttempts = 1000;
}

veLogger::veLogger() = default;

veLogger::~veLogger() = default;

void veLogger::setLogFilePath(const QByteArray& path)
{
    std::lock_guard<veCriticalSection> guard(m_pathLock);
    m_path = path;
    // Raised after the path is stored, so a writer that takes the flag finds the new path.
    m_pathChanged = true;
}

QByteArray veLogger::logFilePath() const
{
    std::lock_guard<veCriticalSection> guard(m_pathLock);
    return m_path;
}

void veLogger::setMaxFileSize(qint64 bytes)
{
    m_maxSize = bytes > 0 ? bytes : DefaultMaxFileSize;
}

qint64 veLogger::maxFileSize() const
{
    return m_maxSize;
}

void veLogger::writeToStandardError(const QByteArray& line)
{
    QByteArray text = line + '\n';
    // One write, so lines of several threads or processes stay whole.
    ssize_t ignored = ::write(STDERR_FILENO, text.constData(), static_cast<size_t>(text.size()));
    (void)ignored;
}

bool veLogger::openFile()
{
    m_currentSize = 0;
    QByteArray path = logFilePath();
    if (path.isEmpty()) {
        m_file.close();
        return true;
    }
    if (!m_file.open(path)) {
        writeToStandardError("Unable to open log file at " + path + " . " + veLogFile::errorText(m_file.lastError()));
        return false;
    }
    m_currentSize = m_file.size();
    return true;
}

void veLogger::writeLine(QByteArray line)
{
    if (!line.isEmpty() && !line.endsWith('\n'))
        line += '\n';
    if (!m_file.isOpen())
        return;

    const qint64 length = line.size();
    // Other processes may have appended since the last line, so the size is asked of the file, not
    // taken from the running count.
    m_currentSize = m_file.size();
    if (length + m_currentSize >= m_maxSize) {
        Rotation outcome = rotateOrReopen();
        // Another process rotated: the new file may already be full too.
        if (outcome == Rotation::Reopened && length + m_currentSize >= m_maxSize)
            outcome = rotateOrReopen();
        // A second Reopened is accepted: the line then goes into that file even if it passes the
        // maximum.
        if (outcome == Rotation::Failed) {
            disable();
            return;
        }
    }
    if (m_file.write(line))
        m_currentSize += length;
}

bool veLogger::rotate()
{
    if (rotateOrReopen() != Rotation::Failed)
        return true;
    disable();
    return false;
}

veLogger::Rotation veLogger::rotateOrReopen()
{
    const QByteArray path = logFilePath();
    veLogFileLock lock(path);
    QByteArray backup = backupName(path, g_rotationCounter++, veSystemClock::shared().tickMs());
    if (!lock.isLocked()) {
        writeToStandardError("Error: Could not copy log file for rotation (" + path + " to " + backup + "). Error " +
                             QByteArray::number(lock.error()));
        return Rotation::Failed;
    }

    if (m_file.isReplacedAt(path)) {
        if (!m_file.open(path)) {
            writeToStandardError("Error: Could not re-use old log file " + path + " after rotation. " +
                                 veLogFile::errorText(m_file.lastError()));
            return Rotation::Failed;
        }
        m_currentSize = m_file.size();
        return Rotation::Reopened;
    }

    m_file.close();
    int attempts = 0;
    while (!veLogFile::renameNoReplace(path, backup)) {
        int error = errno;
        if (error != EEXIST || ++attempts >= MaxBackupNameAttempts) {
            writeToStandardError("Error: Could not copy log file for rotation (" + path + " to " + backup +
                                 "). Error " + QByteArray::number(error));
            return Rotation::Failed;
        }
        backup = backupName(path, g_rotationCounter++, veSystemClock::shared().tickMs());
    }

    if (!m_file.create(path)) {
        writeToStandardError("Error: Could not re-use old log file " + path + " after rotation. " +
                             veLogFile::errorText(m_file.lastError()));
        return Rotation::Failed;
    }
    const QByteArray header = "Previous log file is: " + backup + "\n";
    m_file.write(header);
    m_currentSize = m_file.size();
    return Rotation::Rotated;
}

QByteArray veLogger::backupName(const QByteArray& path, unsigned int counter, uint32_t tick)
{
    const qsizetype nameStart = path.lastIndexOf('/') + 1;
    qsizetype dot = path.lastIndexOf('.');
    // For "/var/log/vexo.d/enabler" the name starts at 16 and the last dot is at 13, so there is
    // no extension.
    if (dot <= nameStart)
        dot = -1;
    const QByteArray base = dot < 0 ? path : path.left(dot);
    const QByteArray extension = dot < 0 ? QByteArray() : path.mid(dot);
    return base + '.' + QByteArray::number(counter) + '.' + QByteArray::number(tick) + extension;
}
