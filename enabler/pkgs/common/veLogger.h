#pragma once

#include "veCriticalSection.h"
#include "veLogFile.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>

// Writes log lines to one file and rotates it by size. The file name stays
// the same; older content moves to backups named
// "<base>.<counter>.<tick><extension>", which are never deleted. Rotation
// renames the file under a lock shared by every process writing it, so no
// line is lost or split when several server processes log to one file.
//
// After `open`, only the writer (see veThreadedLogger) touches the file.
class veLogger
{
public:
    static constexpr qint64 DefaultMaxFileSize = 10LL * 1024 * 1024;
    static constexpr int MaxLineLength = 1023;

    veLogger();
    virtual ~veLogger();
    veLogger(const veLogger&) = delete;
    veLogger& operator=(const veLogger&) = delete;

    // Queues or writes one line; dropped once logging was disabled.
    virtual void write(const QByteArray& line) = 0;
    // The writer re-opens the file at its next line. Empty: no file.
    virtual void setLogFilePath(const QByteArray& path);
    virtual QByteArray logFilePath() const;
    // A size of 0 or less means the default (the service warns of it).
    virtual void setMaxFileSize(qint64 bytes);
    virtual qint64 maxFileSize() const;
    // Prints the line and a newline on standard error.
    virtual void writeToStandardError(const QByteArray& line);
    virtual bool open() = 0;
    virtual bool stopAndWait(unsigned int timeoutMs) = 0;
    // Moves the current content to a backup and starts a new file beginning
    // with "Previous log file is: <backup>". If another process rotated the
    // file meanwhile, only re-opens the new file. False on failure, after
    // which logging is disabled.
    virtual bool rotate();

    bool isEnabled() const { return m_enabled.load(std::memory_order_relaxed); }

    // The backup name for `path`; the name is split at the last dot of its
    // file name (a leading dot does not count), never of a directory.
    static QByteArray backupName(const QByteArray& path, unsigned int counter, uint32_t tick);

protected:
    // Opens the file at the current path for appending (nothing when the
    // path is empty). On failure reports on standard error and returns false.
    bool openFile();
    // Appends one line, rotating first when it would reach the maximum size.
    void writeLine(QByteArray line);
    // Returns and clears the path-changed flag.
    bool takePathChange() { return m_pathChanged.exchange(false); }
    void disable() { m_enabled.store(false, std::memory_order_relaxed); }

private:
    enum class Rotation { Failed, Rotated, Reopened };
    Rotation rotateOrReopen();

    mutable veCriticalSection m_pathLock; // guards m_path
    QByteArray m_path;
    std::atomic<bool> m_pathChanged{false};
    std::atomic<qint64> m_maxSize{DefaultMaxFileSize};
    qint64 m_currentSize = 0;
    veLogFile m_file;
    std::atomic<bool> m_enabled{true};
};
