/*
 * Delivers a state text to the service manager as a single datagram. The socket name is taken from
 * the environment once and kept; each send checks it, builds the address from it and uses a
 * descriptor of its own. Without a name, sending does nothing and counts as success.
 */
#include "VSystemdNotifier.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

VSystemdNotifier VSystemdNotifier::fromEnvironment()
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    return VSystemdNotifier(name ? QByteArray(name) : QByteArray());
}

VSystemdNotifier::VSystemdNotifier(const QByteArray& socketName) : _socketName(socketName) {}

int VSystemdNotifier::notify(const QByteArray& state) const
{
    if (_socketName.isEmpty())
        return 0;
    const bool abstract = _socketName.startsWith('@');
    if ((!abstract && !_socketName.startsWith('/')) || _socketName.size() < 2)
        return EINVAL;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path needs room for its terminating NUL, an abstract name does not: with a sun_path of 108
    // bytes, the longest accepted are 107 and 108 bytes.
    if (static_cast<size_t>(_socketName.size()) > sizeof address.sun_path
        || (!abstract && static_cast<size_t>(_socketName.size()) == sizeof address.sun_path))
        return EINVAL;
    std::memcpy(address.sun_path, _socketName.constData(), static_cast<size_t>(_socketName.size()));
    // An abstract name is the bytes after a leading NUL, its length given by
    // the address length alone.
    if (abstract)
        address.sun_path[0] = '\0';
    // The path "/a" counts 2 + 1 bytes, the abstract name "@a" only 2.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path)
                                                    + static_cast<size_t>(_socketName.size())
                                                    + (abstract ? 0 : 1));

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    int error = 0;
    ssize_t sent;
    do {
        sent = ::sendto(fd, state.constData(), static_cast<size_t>(state.size()), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), length);
    } while (sent < 0 && errno == EINTR);
    // errno is saved before close(), which may overwrite it.
    if (sent < 0)
        error = errno;
    ::close(fd);
    return error;
}
