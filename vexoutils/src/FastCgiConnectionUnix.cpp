#include "FastCgiConnection.h"

#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexoutils {

namespace {

bool localAddress(int fd, sockaddr_un* address, socklen_t* length)
{
    *length = sizeof *address;
    std::memset(address, 0, sizeof *address);
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(address), length) == 0 && address->sun_family == AF_UNIX;
}

} // namespace

int refuseFurtherRequests()
{
    sockaddr_un listener{};
    socklen_t listenerLength = 0;
    if (!localAddress(0, &listener, &listenerLength))
        return 0;
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (!descriptors)
        return 0;
    int shut = 0;
    while (const dirent* entry = ::readdir(descriptors)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= 0 || fd == ::dirfd(descriptors))
            continue;
        struct stat st{};
        if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        // An accepted connection has the listener's address; sockets the
        // script opened itself have others.
        int listening = 1;
        socklen_t size = sizeof listening;
        sockaddr_un address{};
        socklen_t length = 0;
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening
            || !localAddress(static_cast<int>(fd), &address, &length) || length != listenerLength
            || std::memcmp(&address, &listener, length) != 0)
            continue;
        if (::shutdown(static_cast<int>(fd), SHUT_RD) == 0)
            ++shut;
    }
    ::closedir(descriptors);
    return shut;
}

} // namespace vexoutils
