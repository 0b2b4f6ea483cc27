/*
 * Supplies the caller's account facts on Unix, where only the host name takes a system call.
 */
#include "RestartPermission.h"

#include <climits>
#include <unistd.h>

namespace vexoutils {

std::optional<std::string> impersonatedUser()
{
    return std::nullopt;
}

std::string ownerDomain()
{
    return {};
}

std::string localHostName()
{
    // gethostname may leave a truncated name unterminated; the zeroed last byte, kept out of its
    // size, ends it.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

} // namespace vexoutils
