// Opening the client socket with the system's socket interface: a
// non-blocking connect completed by poll (select cannot watch descriptors
// past 1024), bounded by the peer's time-out.
#include "VNetworkPeer.h"

#include "VException.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QString systemMessage(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Closes the descriptor on every exit by exception; release() leaves -1 behind, so the destructor
// then does nothing.
class FdGuard
{
public:
    explicit FdGuard(int fd) : _fd(fd) {}
    ~FdGuard()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    int release() { return std::exchange(_fd, -1); }

private:
    int _fd;
};

} // namespace

int VNetworkPeer::openConnectedSocket(const char* host, unsigned short port, int timeoutMs)
{
    // Non-blocking mode lets connect() return at once, so that poll() can limit the wait. The
    // close-on-exec flag keeps programs started later from inheriting the socket.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw VException(QStringLiteral("Can't create a socket: ") + systemMessage(errno));
    FdGuard guard(fd);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Returns its own error codes; only EAI_SYSTEM means that the cause is in errno.
    const int resolved = ::getaddrinfo(host ? host : "", nullptr, &hints, &found);
    if (resolved != 0 || !found)
        throw VException(QStringLiteral("Can't resolve host") +
                         QString::fromLocal8Bit(resolved == EAI_SYSTEM ? std::strerror(errno)
                                                                       : ::gai_strerror(resolved)));
    // Copied because the list is freed next. No service was given to the lookup, so the port is
    // filled in afterwards, in network byte order.
    sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    address.sin_port = htons(port);

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // EINPROGRESS means the attempt is under way; an immediate success skips the whole block.
        if (errno != EINPROGRESS)
            throw VException(QStringLiteral("connect() failed: ") + systemMessage(errno));
        pollfd waiting{fd, POLLOUT, 0};
        int ready;
        // A signal may interrupt poll(), which is no failure of the connection, so the wait is
        // started again.
        do {
            ready = ::poll(&waiting, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0)
            throw VException(QStringLiteral("poll() failed: ") + systemMessage(errno));
        if (ready == 0)
            throw VException(QStringLiteral("connect() failed: no answer within %1 ms").arg(timeoutMs));
        // A writable socket only means that the attempt has ended. SO_ERROR tells how: 0 for
        // connected, or for instance ECONNREFUSED.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            throw VException(QStringLiteral("getsockopt() failed: ") + systemMessage(errno));
        if (error != 0)
            throw VException(QStringLiteral("connect() failed: ") + systemMessage(error));
    }
    // From here the caller owns the descriptor, which stays non-blocking.
    return guard.release();
}
