/*
 * Turns a descriptor number given as text into an open descriptor with its status, and sets
 * close-on-exec on one; each function reports failure by its result and a message in `why`.
 */
#include "InheritedDescriptor.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

namespace vexoutils {

int inheritedDescriptor(const char* value, struct stat* status, std::string* why)
{
    if (!value) {
        *why = "the variable is not set";
        return -1;
    }
    const std::string text(value);
    // Nine digits at most keep the number within an int for std::atoi, which reports no overflow:
    // 999999999 still fits.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        *why = "'" + text + "' is not a descriptor number";
        return -1;
    }
    const int fd = std::atoi(value);
    if (fd <= 2) {
        *why = "descriptor " + text + " is a standard one";
        return -1;
    }
    if (::fstat(fd, status) != 0) {
        *why = "descriptor " + text + " is not open";
        return -1;
    }
    return fd;
}

bool keepFromPrograms(int fd, std::string* why)
{
    // FD_CLOEXEC is added to the flags read, so those already set stay.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
        *why = "descriptor " + std::to_string(fd) + " cannot be marked close-on-exec: " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace vexoutils
