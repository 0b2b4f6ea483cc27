/*
 * Prepares the base directory for sockets and later sweeps out the subdirectories named after
 * processes that no longer exist. The sweep filters entries by name, type, owner and liveness,
 * then empties a matching directory and removes it. Both paths open the directory first and then
 * work relative to that descriptor, so the object checked at opening stays the one being changed
 * even if its path is renamed.
 */
#include "veUnixSocketDirectory.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens a directory without following a link at its last component.
int openDirectory(int parent, const char* name)
{
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool makeParents(const QByteArray& path)
{
    // The search starts at index 1 to skip the root slash: "/run/apache2/x" yields "/run", then
    // "/run/apache2". The last component is left to the caller, which gives it a stricter mode.
    for (qsizetype slash = path.indexOf('/', 1); slash > 0; slash = path.indexOf('/', slash + 1)) {
        const QByteArray parent = path.left(slash);
        if (::mkdir(parent.constData(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Accepts only the plain decimal form of a positive number. Nine digits at most keep the value
// within a 32-bit pid_t, so the later conversion cannot overflow.
bool isPid(const char* name)
{
    if (!*name || *name == '0')
        return false;
    for (const char* c = name; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return std::strlen(name) < 10;
}

// Empties a child's directory of the files it may hold (sockets, plain
// files); false when anything else is in it.
bool emptyChildDirectory(int directory)
{
    // closedir() also closes the descriptor given to fdopendir(), so the listing gets a duplicate
    // and the caller's descriptor stays usable.
    DIR* listing = ::fdopendir(::dup(directory));
    if (!listing)
        return false;
    bool emptied = true;
    while (const dirent* entry = ::readdir(listing)) {
        if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, ".."))
            continue;
        struct stat status;
        // The order matters: unlinkat() is reached only for a socket or plain file. A failure is
        // remembered but the loop goes on, so the other files still go.
        if (::fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(S_ISSOCK(status.st_mode) || S_ISREG(status.st_mode)) ||
            ::unlinkat(directory, entry->d_name, 0) != 0)
            emptied = false;
    }
    ::closedir(listing);
    return emptied;
}

} // namespace

bool veUnixSocketDirectory::prepare(const QByteArray& path, uid_t owner, gid_t group, QByteArray& error)
{
    if (path.isEmpty() || path[0] != '/') {
        error = "the socket directory \"" + path + "\" is not an absolute path";
        return false;
    }
    if ((!makeParents(path) || (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST))) {
        error = "cannot create the socket directory " + path + ": " + std::strerror(errno);
        return false;
    }
    // mkdir's EEXIST is also given for a file or a link; this open is what refuses those.
    const int fd = openDirectory(AT_FDCWD, path.constData());
    if (fd < 0) {
        error = "cannot open the socket directory " + path + ": " + std::strerror(errno);
        return false;
    }
    bool done = true;
    // Only root hands the directory over; under any other user `owner` and `group` are not used
    // and just the mode is set.
    if (::geteuid() == 0 && ::fchown(fd, owner, group) != 0) {
        error = "cannot hand the socket directory " + path + " to the server user: " + std::strerror(errno);
        done = false;
    } else if (::fchmod(fd, 0700) != 0) {
        error = "cannot restrict the socket directory " + path + " to its owner: " + std::strerror(errno);
        done = false;
    }
    ::close(fd);
    return done;
}

int veUnixSocketDirectory::removeDeadChildren(const QByteArray& base, uid_t owner)
{
    const int baseFd = openDirectory(AT_FDCWD, base.constData());
    if (baseFd < 0)
        return 0;
    DIR* listing = ::fdopendir(::dup(baseFd));
    if (!listing) {
        ::close(baseFd);
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (!isPid(entry->d_name))
            continue;
        struct stat status;
        if (::fstatat(baseFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_uid != owner)
            continue;
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        // Signal 0 only probes for the process. EPERM means it exists under another user, so ESRCH
        // alone counts as dead.
        if (::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        const int childFd = openDirectory(baseFd, entry->d_name);
        if (childFd < 0)
            continue;
        const bool emptied = emptyChildDirectory(childFd);
        ::close(childFd);
        if (emptied && ::unlinkat(baseFd, entry->d_name, AT_REMOVEDIR) == 0)
            ++removed;
    }
    ::closedir(listing);
    ::close(baseFd);
    return removed;
}
