/*
 * Deletes files by removing their names, with a detour for names that cannot be removed directly.
 * The thread and removeSubTree share one walk, which hands each file to safeDeleteFile. That tries
 * a plain unlink first, then markForDeletion, which renames the file to a fresh temporary name
 * beside it and unlinks that, and finally one more plain unlink. The temporary prefix ties the
 * steps together: a walk that meets such a name leaves it alone.
 */
#include "VDeleteThread.h"

#include "VShelfFile.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

const char TMP_PREFIX[4] = "_T_";

std::atomic<VDebug::StreamId> VDeleteThread::m_errorStream{VDebug::STDERR};

namespace {

QByteArray fileName(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? path : path.mid(slash + 1);
}

// "/x/a" gives "/x", "/a" gives "/" and a bare "a" gives ".", so the result can always be followed
// by a slash and a name.
QByteArray directoryOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    return slash == 0 ? QByteArrayLiteral("/") : path.left(slash);
}

void logError(const QByteArray& text)
{
    vDebugError(VDeleteThread::errorStream()) << text << flush;
}

} // namespace

VDeleteThread::VDeleteThread(const QByteArray& directory) : VThread("thread"), m_directory(directory)
{
}

VDeleteThread::~VDeleteThread()
{
    // The thread must end before the directory it works on goes away.
    join();
}

void VDeleteThread::run()
{
    removeFilesBelow(m_directory);
}

void VDeleteThread::removeSubTree(QDir& directory)
{
    removeFilesBelow(QFile::encodeName(directory.path()));
}

void VDeleteThread::removeFilesBelow(const QByteArray& directory)
{
    VShelfFile::forEachFileBelow(directory, [](const QByteArray& path, const QByteArray&) {
        // The result is ignored: a file that cannot be deleted is logged and does not stop the
        // walk.
        safeDeleteFile(path, true);
    });
}

bool VDeleteThread::safeDeleteFile(const QByteArray& path, bool log)
{
    // Compares three characters, leaving out the terminating zero. Only the last path component
    // counts, not a directory with such a name.
    if (fileName(path).startsWith(QByteArrayView(TMP_PREFIX, sizeof TMP_PREFIX - 1)))
        return true;
    const int error = VShelfFile::unlinkFile(path);
    if (error == 0)
        return true;
    // There was nothing to delete, so renaming would be pointless.
    if (error == ENOENT || error == ENOTDIR)
        return false;
    if (markForDeletion(path, log))
        return true;
    return VShelfFile::unlinkFile(path) == 0;
}

bool VDeleteThread::markForDeletion(const QByteArray& path, bool log)
{
    // A fresh name beside the file, taken exclusively so that no other
    // deletion or insert can use it meanwhile.
    QByteArray aside = directoryOf(path) + '/' + TMP_PREFIX + "XXXXXX";
    // Replaces the X's in place and creates the file. Only the reserved name is needed, so the
    // descriptor is closed at once.
    const int fd = ::mkostemp(aside.data(), O_CLOEXEC);
    if (fd == -1) {
        // Saved first, since building the message may change errno.
        const int error = errno;
        if (log)
            logError("Failed to create a unique filename for deletion for " + path + ". Error "
                     + QByteArray::number(error) + '.');
        return false;
    }
    ::close(fd);

    // Replaces the empty placeholder. Both names lie in one directory, so the file's bytes need
    // not be copied.
    const int renameError = VShelfFile::renameReplacing(path, aside);
    if (renameError != 0) {
        // Nothing was moved: the empty placeholder must not stay behind.
        VShelfFile::unlinkFile(aside);
        if (renameError == ENOENT)
            return true; // the file vanished meanwhile: deleted by someone else
        if (log)
            logError("Failed to rename " + path + " to " + aside + " (for deletion). Error "
                     + QByteArray::number(renameError));
        return false;
    }

    const int unlinkError = VShelfFile::unlinkFile(aside);
    if (unlinkError == 0 || unlinkError == ENOENT)
        return true;
    if (log)
        logError("Failed to open " + path + " for deletion. Error " + QByteArray::number(unlinkError));
    return false;
}
