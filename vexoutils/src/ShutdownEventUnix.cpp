#include "ShutdownEvent.h"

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
    if (!value) {
        *why = "the variable is not set";
        return -1;
    }
    const std::string text(value);
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        *why = "'" + text + "' is not a descriptor number";
        return -1;
    }
    const int fd = std::atoi(value);
    // 0 to 2 are the FastCGI socket and the standard streams.
    if (fd <= 2) {
        *why = "descriptor " + text + " is a standard one";
        return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        *why = "descriptor " + text + " is not open";
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (!S_ISFIFO(st.st_mode) || flags < 0 || (flags & O_ACCMODE) != O_RDONLY) {
        *why = "descriptor " + text + " is not the read end of a pipe";
        return -1;
    }
    const int descriptorFlags = ::fcntl(fd, F_GETFD);
    if (descriptorFlags < 0 || ::fcntl(fd, F_SETFD, descriptorFlags | FD_CLOEXEC) != 0) {
        *why = "descriptor " + text + " cannot be marked close-on-exec: " + std::strerror(errno);
        return -1;
    }
    return fd;
}

ParentWatch watchParent()
{
    ParentWatch watch;
    watch.parent = ::getppid();
    if (watch.parent <= 1)
        return watch;
    watch.descriptor = static_cast<int>(::syscall(SYS_pidfd_open, watch.parent, 0));
    if (watch.descriptor < 0) {
        watch.error = errno;
        return watch;
    }
    ::fcntl(watch.descriptor, F_SETFD, FD_CLOEXEC);
    // The parent may have ended between the two calls, and its number been
    // taken by another process since.
    if (::getppid() != watch.parent) {
        ::close(watch.descriptor);
        watch.descriptor = -1;
        watch.parentEnded = true;
    }
    return watch;
}

} // namespace vexoutils
