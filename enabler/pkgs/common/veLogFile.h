#pragma once

#include <QByteArray>

// One log file opened for appending. Each `write` is one system write on an
// append-mode descriptor, so lines from several processes sharing the file
// never interleave or overwrite each other.
class veLogFile
{
public:
    veLogFile() = default;
    ~veLogFile();
    veLogFile(const veLogFile&) = delete;
    veLogFile& operator=(const veLogFile&) = delete;

    // Opens (creating if needed) for appending. On failure returns false and
    // keeps errno in lastError().
    bool open(const QByteArray& path);
    // Creates a new, empty file; if another process created it first, opens
    // that one instead.
    bool create(const QByteArray& path);
    void close();
    bool isOpen() const { return m_fd >= 0; }

    // Current size of the open file (which other processes may be growing);
    // 0 when none is open.
    qint64 size() const;
    bool write(const QByteArray& data);
    // True when `path` no longer names the open file: another process
    // renamed it away (or it was deleted).
    bool isReplacedAt(const QByteArray& path) const;

    int lastError() const { return m_lastError; }
    static QByteArray errorText(int error);

    // Renames without replacing an existing file; false with errno set.
    static bool renameNoReplace(const QByteArray& from, const QByteArray& to);

private:
    int m_fd = -1;
    int m_lastError = 0;
};

// Exclusive lock that serialises rotation of one log file across processes:
// an advisory lock on "<log path>.lock", held for the locker's lifetime.
class veLogFileLock
{
public:
    explicit veLogFileLock(const QByteArray& logPath);
    ~veLogFileLock();
    veLogFileLock(const veLogFileLock&) = delete;
    veLogFileLock& operator=(const veLogFileLock&) = delete;

    bool isLocked() const { return m_fd >= 0; }
    int error() const { return m_error; }

private:
    int m_fd = -1;
    int m_error = 0;
};
