#include "VDebugSink.h"

#include "LocalTime.h"
#include "VMutex.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes all of `size` bytes; false on an error other than EINTR.
bool writeAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

void lockFile(int fd, int operation)
{
    while (::flock(fd, operation) != 0 && errno == EINTR) {
    }
}

int openLog(const char* fileName)
{
    return ::open(fileName, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// `fileName` made absolute against the current directory, so that reopening
// and rotation keep to the same directory after the process changes its
// working directory.
QByteArray absolutePath(const char* fileName)
{
    if (fileName[0] == '/')
        return QByteArray(fileName);
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd)
        return QByteArray(fileName);
    QByteArray path(cwd);
    std::free(cwd);
    if (!path.endsWith('/'))
        path += '/';
    return path + fileName;
}

} // namespace

VDebug::VDebugSink::VDebugSink() = default;

VDebug::VDebugSink::VDebugSink(int fd, debug_level_t threshold)
    : _threshold(threshold), _fd(fd)
{
}

VDebug::VDebugSink::~VDebugSink()
{
    if (!_path.isEmpty() && _fd >= 0)
        ::close(_fd);
    delete _lock;
}

VDebug::VDebugSink* VDebug::VDebugSink::openFile(const char* fileName, const QByteArray& name,
                                                 debug_level_t threshold)
{
    if (!fileName || !*fileName)
        return nullptr;
    const int fd = openLog(fileName);
    if (fd < 0)
        return nullptr;
    struct stat st{};
    auto* sink = new VDebugSink;
    sink->_threshold.store(threshold);
    sink->_fd = fd;
    sink->_name = name;
    sink->_path = absolutePath(fileName);
    sink->_regularFile = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    sink->_lock = new VMutex;
    sink->_openerPid = ::getpid();
    sink->rememberFile();
    return sink;
}

VDebug::VDebugSink* VDebug::VDebugSink::placeholder()
{
    static VDebugSink* free = [] {
        auto* sink = new VDebugSink;
        sink->_free = true;
        return sink;
    }();
    return free;
}

void VDebug::VDebugSink::setRotationSize(qint64 bytes)
{
    if (_path.isEmpty() || !_regularFile)
        return;
    _rotationSize.store(bytes > 0 ? bytes : 0);
}

void VDebug::VDebugSink::write(const QByteArray& text)
{
    if (_fd < 0)
        return;
    if (!_regularFile) {
        writeAll(_fd, text.constData(), text.size());
        return;
    }
    // write(2) and flock(2) are cancellation points; a thread cancelled here
    // would leave the sink lock and the file lock held.
    int cancelState = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    _lock->lock();
    reopenAfterFork();
    reopenIfMoved();
    lockFile(_fd, LOCK_SH);
    writeAll(_fd, text.constData(), text.size());
    lockFile(_fd, LOCK_UN);
    if (rotationSize() > 0)
        rotateIfNeeded();
    _lock->unlock();
    pthread_setcancelstate(cancelState, nullptr);
}

void VDebug::VDebugSink::lockForFork()
{
    if (_lock)
        _lock->lock();
}

void VDebug::VDebugSink::unlockInParentAfterFork()
{
    if (_lock)
        _lock->unlock();
}

void VDebug::VDebugSink::renewInChildAfterFork()
{
    // The child's only thread: nobody else can hold or wait for the lock.
    if (_lock)
        new (_lock) VMutex;
}

// A child process shares its parent's open file description, and with it the
// flock: it would be unable to keep the parent's writes out of its own
// rotation. Each process therefore writes through a description of its own.
void VDebug::VDebugSink::reopenAfterFork()
{
    const pid_t pid = ::getpid();
    if (pid == _openerPid)
        return;
    const int fd = openLog(_path.constData());
    if (fd >= 0) {
        ::close(_fd);
        _fd = fd;
        rememberFile();
    }
    _openerPid = pid;
}

// REQUIRES: _lock held.
void VDebug::VDebugSink::rememberFile()
{
    struct stat st{};
    if (::fstat(_fd, &st) == 0) {
        _device = st.st_dev;
        _inode = st.st_ino;
    }
}

// A line written to a file that no longer carries the log's name would be
// found in a backup, or nowhere. REQUIRES: _lock held.
void VDebug::VDebugSink::reopenIfMoved()
{
    struct stat st{};
    if (::stat(_path.constData(), &st) == 0 && st.st_dev == _device && st.st_ino == _inode)
        return;
    const int fd = openLog(_path.constData());
    if (fd < 0)
        return;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    ::close(_fd);
    _fd = fd;
    _device = st.st_dev;
    _inode = st.st_ino;
}

// REQUIRES: _lock held.
void VDebug::VDebugSink::rotateIfNeeded()
{
    struct stat st{};
    if (::fstat(_fd, &st) != 0 || st.st_size <= rotationSize())
        return;
    lockFile(_fd, LOCK_EX);
    // Another process may have rotated while this one waited for the lock.
    if (::fstat(_fd, &st) == 0 && st.st_size > rotationSize())
        rotate();
    lockFile(_fd, LOCK_UN);
}

QByteArray VDebug::VDebugSink::backupPath() const
{
    const QFileInfo info(QFile::decodeName(_path));
    QString backup = info.absolutePath() + QLatin1Char('/') + info.baseName() + QLatin1Char('_')
                     + localTimeText(QStringLiteral("ddMMyy_hhmmss"));
    const QString suffix = info.completeSuffix();
    if (!suffix.isEmpty())
        backup += QLatin1Char('.') + suffix;
    return QFile::encodeName(backup);
}

// Copies the file to a new backup and empties it. REQUIRES: _lock and the
// exclusive flock held, so no writer of any process is between the copy and
// the truncation. A backup name already taken (two rotations within one
// second) is never overwritten: the rotation fails and the next flush tries
// again.
bool VDebug::VDebugSink::rotate()
{
    struct stat st{};
    if (::fstat(_fd, &st) != 0)
        return false;
    const QByteArray backup = backupPath();
    const int out = ::open(backup.constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           st.st_mode & 07777);
    if (out < 0)
        return false;

    bool ok = true;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(_fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || (got > 0 && !writeAll(out, buffer, got))) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        offset += got;
    }
    // The umask may have narrowed the mode given to open().
    ok = ok && ::fchmod(out, st.st_mode & 07777) == 0;
    ok = (::close(out) == 0) && ok;
    ok = ok && ::ftruncate(_fd, 0) == 0;
    if (!ok)
        ::unlink(backup.constData());
    return ok;
}
