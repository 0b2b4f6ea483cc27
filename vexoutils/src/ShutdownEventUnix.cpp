/*
 * Turns the ends of the web server and of the parent process into descriptors that can be polled:
 * an inherited pipe for the one, a pidfd for the other.
 */
#include "ShutdownEvent.h"

#include "InheritedDescriptor.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vexoutils {

int adoptShutdownEvent(const char* value, std::string* why)
{
    struct stat st{};
    const int fd = inheritedDescriptor(value, &st, why);
    if (fd < 0)
        return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    // Both ends of a pipe look alike to fstat; the access mode tells them apart.
    if (!S_ISFIFO(st.st_mode) || flags < 0 || (flags & O_ACCMODE) != O_RDONLY) {
        *why = "descriptor " + std::string(value) + " is not the read end of a pipe";
        return -1;
    }
    return keepFromPrograms(fd, why) ? fd : -1;
}

ParentWatch watchParent()
{
    ParentWatch watch;
    watch.parent = ::getppid();
    // The parent is 0 when it lies outside this PID namespace, and 1 is init, which adopts
    // orphans.
    if (watch.parent <= 1)
        return watch;
    watch.descriptor = static_cast<int>(::syscall(SYS_pidfd_open, watch.parent, 0));
    if (watch.descriptor < 0) {
        // Saved at once, before another call can overwrite errno.
        watch.error = errno;
        return watch;
    }
    ::fcntl(watch.descriptor, F_SETFD, FD_CLOEXEC);
    // The parent may have ended between the two calls, and its number been
    // taken by another process since.
    if (::getppid() != watch.parent) {
        ::close(watch.descriptor);
        // The error stays 0 here, so parentEnded alone tells this case from a failed pidfd_open.
        watch.descriptor = -1;
        watch.parentEnded = true;
    }
    return watch;
}

} // namespace vexoutils
