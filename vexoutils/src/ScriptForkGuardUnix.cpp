/*
 * Keeps a flag for a request in progress and a fork handler that reads it in the child. If the
 * flag is set, the child walks its open descriptors, compares each socket's local address with
 * that of the listener on descriptor 0, and overwrites the matches in place. The handler must be
 * installed before the fork it is to act on; a fork made while the flag is clear changes nothing.
 */
#include "ScriptForkGuard.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexoutils {

namespace {

std::atomic<bool> servingRequest{false};

// On success the length is the one the kernel reported, so two addresses can be compared over just
// those bytes. Fails for anything but a Unix-domain socket.
bool localUnixAddress(int fd, sockaddr_un* address, socklen_t* length)
{
    *length = sizeof *address;
    std::memset(address, 0, sizeof *address);
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(address), length) == 0 && address->sun_family == AF_UNIX;
}

bool listening(int fd)
{
    int value = 0;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) == 0 && value != 0;
}

// A descriptor number, or -1 for any other name.
int descriptorNumber(const char* name)
{
    if (*name == '\0')
        return -1;
    int number = 0;
    for (const char* c = name; *c; ++c) {
        // The bound is tested before the multiplication: at most 100000000 * 10 + 9 = 1000000009
        // results, which fits an int. The entries "." and ".." end here too.
        if (*c < '0' || *c > '9' || number > 100000000)
            return -1;
        number = number * 10 + (*c - '0');
    }
    return number;
}

// The layout getdents64 fills in.
struct DirectoryEntry
{
    ino64_t inode;
    off64_t offset;
    // Size of the whole record, and so the step to the next one.
    unsigned short length;
    unsigned char type;
    // Declared as one byte, but the terminated name runs on past it within the record.
    char name[1];
};

void childAfterFork()
{
    if (servingRequest.load(std::memory_order_relaxed))
        detachFromFastCgiSockets();
}

} // namespace

bool installScriptForkGuard()
{
    static std::once_flag once;
    static bool installed = false;
    // Each pthread_atfork call would add another handler, so later calls only repeat the first
    // answer, even if that was a failure.
    std::call_once(once, [] { installed = ::pthread_atfork(nullptr, nullptr, childAfterFork) == 0; });
    return installed;
}

void setServingRequest(bool serving)
{
    servingRequest.store(serving, std::memory_order_relaxed);
}

int detachFromFastCgiSockets()
{
    sockaddr_un listener{};
    socklen_t listenerLength = 0;
    if (!localUnixAddress(0, &listener, &listenerLength) || !listening(0))
        return 0;

    // Opened before anything is replaced, so a return of -1 leaves every descriptor as it was.
    int filler = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (filler < 0) {
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
            return -1;
        ::close(pipeEnds[1]);
        filler = pipeEnds[0];
    }
    const int directory = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int replaced = 0;
    if (directory >= 0) {
        alignas(DirectoryEntry) char buffer[4096];
        for (;;) {
            // The raw call fills a stack buffer, whereas opendir would allocate memory, which is
            // not allowed in the forked child of a threaded process.
            const long got = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (long at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
                at += entry->length;
                const int fd = descriptorNumber(entry->name);
                // Descriptor 0 is left for last, after the loop, so that it is replaced even when
                // /proc cannot be read.
                if (fd <= 0 || fd == directory || fd == filler)
                    continue;
                struct stat status{};
                sockaddr_un address{};
                socklen_t length = 0;
                // A connection accepted from the listener has its address;
                // sockets the script opened itself have others.
                if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode) || listening(fd)
                    || !localUnixAddress(fd, &address, &length) || length != listenerLength
                    || std::memcmp(&address, &listener, length) != 0)
                    continue;
                // Replacing in place keeps the number occupied, so a later open cannot receive it
                // while code still holds it as the connection.
                if (::dup2(filler, fd) == fd)
                    ++replaced;
            }
        }
        ::close(directory);
    }
    // The copy dup2 makes is not close-on-exec, unlike the filler, so programs the child starts
    // still have a descriptor 0.
    if (::dup2(filler, 0) == 0)
        ++replaced;
    ::close(filler);
    // With the listener on 0 and one accepted connection on 5, this is 2.
    return replaced;
}

} // namespace vexoutils
