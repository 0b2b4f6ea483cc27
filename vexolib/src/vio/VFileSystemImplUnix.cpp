/*
 * Creates directories and moves whole files through descriptors, reporting trouble through return
 * values. makePath() checks the pieces first and then has createDir() make them one by one.
 * Reading uses explicit positions and allocates the result, while writing advances the
 * descriptor's offset; both loop until the requested length is done or a call fails.
 */
#include "VFileSystemImpl.h"

#include "SystemError.h"
#include "VDebug.h"

#include <QList>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

bool VFileSystemImpl::checkAccess(const char* path) const
{
    return path && ::faccessat(AT_FDCWD, path, R_OK | W_OK, AT_EACCESS) == 0;
}

bool VFileSystemImpl::createDir(const char* path) const
{
    if (!path)
        return false;
    // Trying mkdir() first and examining EEXIST afterwards also gives success when another process
    // creates the directory at the same moment.
    if (::mkdir(path, 0777) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    // stat() follows symbolic links, so a link to a directory counts as a directory.
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

QByteArray VFileSystemImpl::makePath(const QByteArray& base, const QByteArray& relative) const
{
    struct stat st;
    if (::stat(base.constData(), &st) != 0)
        return QByteArray();

    const QList<QByteArray> pieces = relative.split('/');
    // The pieces are checked before any is created, so "/x/../../escape" does not leave an "x"
    // behind.
    for (const QByteArray& piece : pieces) {
        if (piece == "." || piece == "..")
            return QByteArray();
    }

    const QByteArray whole = base + relative;
    if (::stat(whole.constData(), &st) == 0)
        return whole;

    QByteArray path = base;
    // createDir() accepts directories that already exist, so the walk can start at the top. If a
    // later piece fails, those made before it remain.
    for (const QByteArray& piece : pieces) {
        if (piece.isEmpty())
            continue;
        path += '/';
        path += piece;
        if (!createDir(path.constData()))
            return QByteArray();
    }
    return path;
}

char* VFileSystemImpl::readFromFile(int fd, unsigned int* size) const
{
    if (!size)
        return nullptr;
    *size = 0;
    if (fd == -1)
        return nullptr;

    struct stat st;
    // The limit keeps the length representable in the caller's unsigned int.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0
        || static_cast<quint64>(st.st_size) > std::numeric_limits<unsigned int>::max())
        return nullptr;
    const size_t length = static_cast<size_t>(st.st_size);

    // One byte more than needed, so that an empty file still gets a buffer.
    char* buffer = static_cast<char*>(std::malloc(length + 1));
    if (!buffer)
        return nullptr;

    size_t done = 0;
    while (done < length) {
        // pread() may return less than asked for, so the next call continues at the same position
        // in file and buffer.
        const ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A read error, or the file ended early (it shrank under us).
            std::free(buffer);
            return nullptr;
        }
        done += static_cast<size_t>(n);
    }
    *size = static_cast<unsigned int>(length);
    return buffer;
}

bool VFileSystemImpl::writeToFile(int fd, const char* data, unsigned int length) const
{
    if (fd == -1) {
        vDebugError(VDebug::STDERR) << "Failed in writeToFile - invalid handle received." << flush;
        return false;
    }
    if (!data) {
        vDebugError(VDebug::STDERR) << "Failed in writeToFile - null data received." << flush;
        return false;
    }
    // An empty write is an error here, not a no-op, so callers must handle empty data themselves.
    if (length == 0) {
        vDebugError(VDebug::STDERR) << "Failed in writeToFile - data with length 0 received." << flush;
        return false;
    }

    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved before logging, since calls made while logging may change errno.
            const int error = errno;
            vDebugError(VDebug::STDERR) << "Failed in writeToFile - error code" << error
                                        << systemErrorText(error) << flush;
            return false;
        }
        if (n == 0) {
            // write(2) answers 0 for a non-empty buffer only when it can make
            // no progress at all; do not spin.
            vDebugError(VDebug::STDERR) << "Failed in writeToFile - wrote" << static_cast<quint64>(done)
                                        << "out of" << length << flush;
            return false;
        }
        // After a short write, say 1000 of 5000 bytes, the next call offers the remaining 4000.
        done += static_cast<size_t>(n);
    }
    return true;
}
