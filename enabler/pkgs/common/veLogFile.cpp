#include "veLogFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr mode_t LogFileMode = 0640;

int openRetrying(const char* path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
} // namespace

veLogFile::~veLogFile()
{
    close();
}

bool veLogFile::open(const QByteArray& path)
{
    close();
    m_fd = openRetrying(path.constData(), O_WRONLY | O_APPEND | O_CREAT, LogFileMode);
    m_lastError = m_fd < 0 ? errno : 0;
    return m_fd >= 0;
}

bool veLogFile::create(const QByteArray& path)
{
    close();
    m_fd = openRetrying(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL, LogFileMode);
    if (m_fd < 0 && errno == EEXIST)
        return open(path);
    m_lastError = m_fd < 0 ? errno : 0;
    return m_fd >= 0;
}

void veLogFile::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

qint64 veLogFile::size() const
{
    struct stat info;
    if (m_fd < 0 || fstat(m_fd, &info) != 0)
        return 0;
    return static_cast<qint64>(info.st_size);
}

bool veLogFile::write(const QByteArray& data)
{
    if (m_fd < 0)
        return false;
    // O_APPEND writes to regular files are not cut short except by a full
    // disk or a signal before anything was written.
    const char* bytes = data.constData();
    size_t left = static_cast<size_t>(data.size());
    while (left > 0) {
        ssize_t written = ::write(m_fd, bytes, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            m_lastError = errno;
            return false;
        }
        bytes += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

bool veLogFile::isReplacedAt(const QByteArray& path) const
{
    struct stat opened, named;
    if (m_fd < 0 || fstat(m_fd, &opened) != 0)
        return true;
    if (::stat(path.constData(), &named) != 0)
        return true;
    return opened.st_ino != named.st_ino || opened.st_dev != named.st_dev;
}

QByteArray veLogFile::errorText(int error)
{
    return QByteArray(strerror(error));
}

bool veLogFile::renameNoReplace(const QByteArray& from, const QByteArray& to)
{
    return renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0;
}

veLogFileLock::veLogFileLock(const QByteArray& logPath)
{
    QByteArray lockPath = logPath + ".lock";
    int fd = openRetrying(lockPath.constData(), O_RDWR | O_CREAT, LogFileMode);
    if (fd < 0) {
        m_error = errno;
        return;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            m_error = errno;
            ::close(fd);
            return;
        }
    }
    m_fd = fd;
}

veLogFileLock::~veLogFileLock()
{
    if (m_fd >= 0)
        ::close(m_fd); // releases the lock
}
