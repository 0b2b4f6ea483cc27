#include "VShelfFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Numbers the temporary files of this process; with the process id they make
// names that rarely collide. Exclusive creation makes a collision harmless.
std::atomic<unsigned int> temporaryCounter{0};

// Takes ownership of directoryFd: closedir releases it, or the early close when no listing can be
// made. Each level of the tree keeps one descriptor open during the recursion.
void walk(int directoryFd, const QByteArray& directory,
          const std::function<void(const QByteArray&, const QByteArray&)>& visit)
{
    DIR* listing = ::fdopendir(directoryFd);
    if (!listing) {
        ::close(directoryFd);
        return;
    }
    while (const dirent* item = ::readdir(listing)) {
        const QByteArray name(item->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray path = directory + '/' + name;
        bool isDir = item->d_type == DT_DIR;
        // Some file systems leave the type unknown. A symbolic link to a directory is not followed
        // and goes to visit like a file.
        if (item->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = ::fstatat(::dirfd(listing), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                    && S_ISDIR(st.st_mode);
        }
        if (!isDir) {
            visit(path, name);
            continue;
        }
        const int child = ::openat(::dirfd(listing), item->d_name,
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A directory that cannot be opened, or was swapped for a link meanwhile, is skipped
        // without a report.
        if (child != -1)
            walk(child, path, visit);
    }
    ::closedir(listing);
}

} // namespace

VShelfFile::~VShelfFile()
{
    close();
}

bool VShelfFile::createTemporary(const QByteArray& directory)
{
    close();
    const QByteArray prefix = directory + "/_T_" + QByteArray::number(static_cast<qint64>(::getpid())) + '.';
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = prefix + QByteArray::number(++temporaryCounter);
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd != -1) {
            m_fd = fd;
            m_path = name;
            return true;
        }
        if (errno != EEXIST && errno != EINTR) {
            m_error = errno;
            return false;
        }
    }
    m_error = EEXIST;
    return false;
}

bool VShelfFile::openForReading(const QByteArray& path)
{
    close();
    int fd;
    while ((fd = ::open(path.constData(), O_RDONLY | O_NOCTTY | O_CLOEXEC)) == -1 && errno == EINTR) {
    }
    if (fd == -1) {
        m_error = errno;
        return false;
    }
    m_fd = fd;
    m_path = path;
    return true;
}

bool VShelfFile::status(qint64* size, long* modified)
{
    struct stat st;
    if (m_fd == -1 || ::fstat(m_fd, &st) != 0) {
        m_error = m_fd == -1 ? EBADF : errno;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        m_error = EISDIR;
        return false;
    }
    *size = st.st_size;
    *modified = static_cast<long>(st.st_mtim.tv_sec);
    return true;
}

bool VShelfFile::setTime(long t)
{
    const struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    if (m_fd == -1 || ::futimens(m_fd, times) != 0) {
        m_error = m_fd == -1 ? EBADF : errno;
        return false;
    }
    return true;
}

void VShelfFile::close()
{
    if (m_fd != -1) {
        // The descriptor is released even when close reports EINTR.
        ::close(m_fd);
        m_fd = -1;
    }
}

// Readers that hold the old target open keep its bytes. A file cannot replace a directory and
// yields EISDIR.
int VShelfFile::renameReplacing(const QByteArray& from, const QByteArray& to)
{
    return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
}

int VShelfFile::unlinkFile(const QByteArray& path)
{
    return ::unlink(path.constData()) == 0 ? 0 : errno;
}

// Examines a symbolic link itself, not its target. setTime can choose the modification time but
// not the change time.
bool VShelfFile::fileTimes(const QByteArray& path, long* modified, long* changed, qint64* size)
{
    struct stat st;
    if (::lstat(path.constData(), &st) != 0)
        return false;
    *modified = static_cast<long>(st.st_mtim.tv_sec);
    *changed = static_cast<long>(st.st_ctim.tv_sec);
    *size = st.st_size;
    return true;
}

bool VShelfFile::isDirectory(const QByteArray& path)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

long VShelfFile::now()
{
    return static_cast<long>(::time(nullptr));
}

void VShelfFile::forEachFileBelow(const QByteArray& directory,
                                  const std::function<void(const QByteArray&, const QByteArray&)>& visit)
{
    // A missing directory means no visits and no error.
    const int fd = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd != -1)
        walk(fd, directory, visit);
}
