#include "FastCgiConnection.h"

#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

// The descriptor a /proc/self/fd entry names; -1 for "." and "..".
int descriptorNamed(const char* name)
{
    if (*name == '\0')
        return -1;
    int fd = 0;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9' || fd > 100000000)
            return -1;
        fd = fd * 10 + (*name - '0');
    }
    return fd;
}

} // namespace

int refuseFurtherRequests()
{
    sockaddr_un listener{};
    socklen_t listenerLength = 0;
    if (!localAddress(0, &listener, &listenerLength))
        return 0;
    // Raw directory reads into a stack buffer: no allocation, so that a
    // signal handler may call this.
    const int descriptors = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptors < 0)
        return 0;
    int shut = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, descriptors, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const int fd = descriptorNamed(entry->d_name);
            if (fd <= 0 || fd == descriptors)
                continue;
            struct stat st{};
            if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
                continue;
            // An accepted connection has the listener's address; sockets the
            // script opened itself have others.
            int listening = 1;
            socklen_t size = sizeof listening;
            sockaddr_un address{};
            socklen_t length = 0;
            if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening
                || !localAddress(fd, &address, &length) || length != listenerLength
                || std::memcmp(&address, &listener, length) != 0)
                continue;
            if (::shutdown(fd, SHUT_RD) == 0)
                ++shut;
        }
    }
    ::close(descriptors);
    return shut;
}

} // namespace vexoutils
