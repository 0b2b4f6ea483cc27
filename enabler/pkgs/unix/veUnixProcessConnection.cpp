/*
 * Carries requests to a PHP process over a Unix-domain stream socket. createBinding makes the
 * listening socket and records its path as the name, which connect then dials. The read and write
 * methods work on the resulting non-blocking m_handle, so connect must have returned true before
 * they are called. They try the transfer first and, except in readAvailable, wait in poll when it
 * would block, against one deadline per call. A failed connect returns false with m_lastError set,
 * while I/O failures are thrown as pointers that the catcher deletes; neither a time-out nor an
 * error closes the handle.
 */
#include "veUnixProcessConnection.h"

#include "veLoggerService.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Counts socket names within this server process.
std::atomic<unsigned long> g_socketCounter{0};

void closeHandle(veSystemHandle fd)
{
    // close() is not retried on EINTR: the descriptor is gone either way.
    if (fd >= 0)
        ::close(fd);
}

bool fillAddress(const QByteArray& path, sockaddr_un& address)
{
    // The zeroes also terminate the path, since the copy below leaves out the terminator.
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // A path as long as the array is refused too, to keep room for the final zero: with Linux's
    // 108 bytes, 107 fit and 108 do not.
    if (static_cast<size_t>(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    return true;
}

// Creates `dir` 0700 if missing and checks that it is a real directory of
// ours that nobody else can enter.
bool ensurePrivateDirectory(const QByteArray& dir)
{
    // EEXIST is the normal case from the second binding on, as the bindings of one process share
    // the directory. What already exists there is judged by the checks below.
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info;
    // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test.
    if (::lstat(dir.constData(), &info) != 0)
        return false;
    // Any group or other permission bit refuses the directory: 0755 & 0077 leaves 0055, while 0700
    // leaves 0. EPERM is set by hand because no system call failed here and the caller logs errno.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) {
        errno = EPERM;
        return false;
    }
    return true;
}

QByteArray childDirectory(const QByteArray& ipcDirectory)
{
    // With /run/vexo-enabler and pid 4321 this gives /run/vexo-enabler/4321.
    return ipcDirectory + '/' + QByteArray::number(static_cast<long long>(::getpid()));
}

// An I/O failure: logged here at Debug only, its message goes to whoever
// catches it.
template <typename Exception> Exception* failure(const QByteArray& message)
{
    // The exception is returned as a pointer for the caller to throw, so handlers catch a pointer
    // and delete it.
    VE_LOG(VE_LOG_DEBUG, "%s", message.constData());
    return new Exception(message);
}

} // namespace

int veUnixProcessConnection::pollMs(int64_t deadline) const
{
    // Worked out anew for each poll, so an interrupted or repeated wait gets what is left and not
    // the full time: with a deadline of 1500 and the clock at 1470, 30 ms.
    const int64_t left = deadline - m_clock.monotonicMs();
    // A negative time-out would make poll wait without limit, so a passed deadline has to become
    // 0.
    if (left <= 0)
        return 0;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// Sets the message alone; the bad mark and m_nothingListens are decided in connect.
void veUnixProcessConnection::failConnect(int error)
{
    m_lastError = "Could not open pipe \"" + m_name + "\". Code " + QByteArray::number(error) + ".";
    VE_LOG(VE_LOG_DEBUG, "%s", m_lastError.constData());
}

// Opens nothing: the sockets come from createBinding and connect. The clock is kept by reference
// and must outlive the connection. A listen queue of 0 or less becomes 1.
veUnixProcessConnection::veUnixProcessConnection(bool secure, const QByteArray& ipcDirectory, int listenQueue,
                                                 const veClock& clock)
    : m_clock(clock),
      m_secure(secure),
      m_ipcDirectory(ipcDirectory),
      m_listenQueue(listenQueue < 1 ? 1 : listenQueue)
{
}

veUnixProcessConnection::~veUnixProcessConnection()
{
    closeHandle(m_handle);
    closeBindingHandle();
    // Set by a successful createBinding alone, so a connection that was merely given a name leaves
    // that socket file in place.
    if (m_ownsSocketFile) {
        ::unlink(m_name.constData());
        // Succeeds only when this was the last socket of this process.
        const qsizetype slash = m_name.lastIndexOf('/');
        // Skips a name without a directory part and one directly under the root.
        if (slash > 0)
            ::rmdir(m_name.left(slash).constData());
    }
}

veUnixProcessConnection* veUnixProcessConnection::create(bool secure, const QByteArray& name,
                                                         const QByteArray& ipcDirectory, int listenQueue,
                                                         const veClock& clock)
{
    auto* connection = new veUnixProcessConnection(secure, ipcDirectory, listenQueue, clock);
    // A given name is stored without a look at the file system; whether something listens there
    // shows at connect.
    if (!name.isEmpty()) {
        connection->setName(name);
        return connection;
    }
    if (!connection->createBinding()) {
        delete connection;
        return nullptr;
    }
    return connection;
}

// The name, the handle and the ownership flag are set only after every step has succeeded. A
// failure therefore leaves the object as it was, and its destructor removes no file.
bool veUnixProcessConnection::createBinding()
{
    QByteArray path = m_name;
    const QByteArray dir = childDirectory(m_ipcDirectory);
    const bool inOwnDirectory = path.isEmpty();
    if (inOwnDirectory) {
        if (!ensurePrivateDirectory(dir)) {
            VE_LOG(VE_LOG_ERROR, "Unable to create the socket directory %s: %s", dir.constData(), strerror(errno));
            VE_LOG(VE_LOG_ERROR, "Can not create named pipe for binding");
            return false;
        }
        // The counter is raised first, so names start at vexo_enabler_conn.1. A number is used up
        // even if the bind fails.
        path = dir + '/' + SocketBaseName + QByteArray::number(++g_socketCounter);
    }

    sockaddr_un address;
    if (!fillAddress(path, address)) {
        VE_LOG(VE_LOG_ERROR, "The socket path %s is %lld bytes long; a Unix socket path can hold at most %zu",
               path.constData(), static_cast<long long>(path.size()), sizeof address.sun_path - 1);
        VE_LOG(VE_LOG_ERROR, "Unable to create named pipe %s, Code: %ld", path.constData(),
               static_cast<long>(ENAMETOOLONG));
        return false;
    }

    // Close-on-exec keeps the listener from leaking into programs the server starts. The PHP
    // process gets it through dup2 onto fd 0, and that copy does not carry the flag.
    veSystemHandle fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        VE_LOG(VE_LOG_ERROR, "Unable to create named pipe %s, Code: %ld", path.constData(), static_cast<long>(errno));
        return false;
    }
    // A file left under this name belongs to an earlier process that had
    // the same pid: the directory is private to this process id.
    ::unlink(path.constData());
    // Only the owner can enter the directory, so nobody else can reach the
    // socket before its own mode is narrowed to 0600.
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The folder goes with the last socket in it: one that went just now,
    // while this one was being made, takes the folder along. It is made
    // again.
    for (int again = 0; bound != 0 && errno == ENOENT && inOwnDirectory && again < 3; ++again) {
        // On failure errno now tells why the folder could not be made, and that is the code logged
        // below.
        if (!ensurePrivateDirectory(dir))
            break;
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // The order matters: clients are refused until listen succeeds, and by then the mode is
    // already 0600.
    if (bound != 0 || ::chmod(path.constData(), 0600) != 0 || ::listen(fd, m_listenQueue) != 0) {
        // Saved first because close and unlink may overwrite errno.
        const int error = errno;
        closeHandle(fd);
        ::unlink(path.constData());
        VE_LOG(VE_LOG_ERROR, "Unable to create named pipe %s, Code: %ld", path.constData(), static_cast<long>(error));
        return false;
    }

    m_name = path;
    m_bindingHandle = fd;
    m_ownsSocketFile = true;
    return true;
}

void veUnixProcessConnection::closeBindingHandle()
{
    closeHandle(m_bindingHandle);
    // Makes a second call, such as the destructor's, do nothing. Otherwise it could close an
    // unrelated descriptor that has since received the same number.
    m_bindingHandle = veInvalidHandle;
}

bool veUnixProcessConnection::connect()
{
    if (m_handle >= 0) {
        // Kept from the last request: usable while the process has neither
        // closed its end nor sent anything unasked.
        pollfd peer{m_handle, POLLIN | POLLRDHUP, 0};
        // A poll without waiting: 0 means no event at all. Data, a hang-up or an error falls
        // through to a fresh connection, since leftover bytes would be taken for the next answer.
        if (::poll(&peer, 1, 0) == 0) {
            m_reused = true;
            return true;
        }
        closeHandle(m_handle);
        m_handle = veInvalidHandle;
        m_connected = false;
    }
    m_reused = false;
    m_nothingListens = false;
    sockaddr_un address;
    if (!fillAddress(m_name, address)) {
        failConnect(ENAMETOOLONG);
        return false;
    }

    errno = 0;
    // Only an interrupted connect comes round again, each time with a new socket; every other
    // outcome returns at once.
    for (int attempt = 0; attempt < MaxConnectAttempts; ++attempt) {
        veSystemHandle fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            failConnect(errno);
            return false;
        }
        // While the listen queue is full a blocking connect waits, at most
        // for the send time-out, then fails with EAGAIN.
        timeval wait{static_cast<time_t>(m_busyWaitMs / 1000), static_cast<suseconds_t>((m_busyWaitMs % 1000) * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);

        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            // The socket was blocking just for the connect. Now that it is non-blocking, send and
            // recv report EAGAIN and the waiting is left to poll, which knows the deadline.
            m_handle = fd;
            m_connected = true;
            return true;
        }
        const int error = errno;
        closeHandle(fd);
        if (error == EINTR)
            continue;
        // The listener exists but its queue stayed full for the whole wait. This is the one
        // failure here that marks the connection bad.
        if (error == EAGAIN || error == EWOULDBLOCK) {
            m_lastError = "Error while waiting on named pipe \"" + m_name + "\". Code " + QByteArray::number(error) + ".";
            VE_LOG(VE_LOG_DEBUG, "%s", m_lastError.constData());
            markBad();
            return false;
        }
        // ECONNREFUSED means the socket file is there without a listener, ENOENT that the file
        // itself is gone. Both tell the caller that the process is no longer serving.
        m_nothingListens = error == ECONNREFUSED || error == ENOENT;
        failConnect(error);
        return false;
    }
    m_lastError = "Could not wait pipe after retries";
    VE_LOG(VE_LOG_DEBUG, "%s", m_lastError.constData());
    return false;
}

bool veUnixProcessConnection::disconnect()
{
    // False means there was nothing to close. The binding and the socket file are not touched, so
    // connect may follow.
    if (m_handle < 0)
        return false;
    closeHandle(m_handle);
    m_handle = veInvalidHandle;
    m_connected = false;
    return true;
}

void veUnixProcessConnection::write(const char* bytes, size_t length, size_t& written, unsigned int timeoutMs)
{
    // One deadline for the whole call, not for each piece sent.
    const int64_t deadline = m_clock.monotonicMs() + timeoutMs;
    written = 0;
    while (written < length) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE would by
        // default end the server. `written` grows with each piece, so after a throw the caller
        // still knows how much was handed over.
        ssize_t sent = ::send(m_handle, bytes + written, length - written, MSG_NOSIGNAL);
        if (sent > 0) {
            written += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            throw failure<vePCWriteUnknownException>("Connection write error. Code: " + QByteArray::number(errno));
        // The socket buffer is full. Wait until the peer has read some of it; an error event also
        // ends the wait and comes out of the next send.
        pollfd waiting{m_handle, POLLOUT, 0};
        int ready = ::poll(&waiting, 1, pollMs(deadline));
        if (ready < 0 && errno != EINTR)
            throw failure<vePCWriteUnknownException>("Write data error. Code " + QByteArray::number(errno) + ".");
        if (ready == 0) {
            VE_LOG(VE_LOG_ERROR, "Request timed out during the communication with the PHP process.");
            throw new vePCWriteUserTimeOutException();
        }
    }
}

// `capacity` must be above 0: recv returns 0 for an empty buffer as well, which would pass for a
// closed peer.
size_t veUnixProcessConnection::receive(char* buffer, size_t capacity, size_t received, size_t wanted)
{
    for (;;) {
        const ssize_t got = ::recv(m_handle, buffer, capacity, 0);
        if (got > 0)
            return static_cast<size_t>(got);
        if (got == 0) {
            // The process closed its end before the whole answer came.
            throw failure<vePCReadUnknownException>("Connection read error. Wrote " + QByteArray::number(qulonglong(received)) +
                                                   " out of " + QByteArray::number(qulonglong(wanted)));
        }
        if (errno == EINTR)
            continue;
        // Nothing has arrived yet. The caller decides whether to wait, as read and readSome do, or
        // to give up, as readAvailable does.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        throw failure<vePCReadUnknownException>("Connection read error. Code " + QByteArray::number(errno));
    }
}

void veUnixProcessConnection::waitReadable(int64_t deadline)
{
    for (;;) {
        pollfd waiting{m_handle, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, pollMs(deadline));
        // A hang-up counts as readable too; the receive that follows turns it into an exception.
        if (ready > 0)
            return;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            throw failure<vePCReadUnknownException>("Read data error - unable to get read result. Code " +
                                                   QByteArray::number(errno) + ".");
        VE_LOG(VE_LOG_ERROR, "Request timed out during the communication with the PHP process.");
        throw new vePCReadUserTimeOutException();
    }
}

void veUnixProcessConnection::read(char* buffer, size_t length, unsigned int timeoutMs)
{
    const int64_t deadline = m_clock.monotonicMs() + timeoutMs;
    size_t received = 0;
    while (received < length) {
        // Receiving comes before waiting, so data already there is delivered even with a time-out
        // of 0. If 4 of 8 bytes arrive and the peer then closes, the second round throws "Wrote 4
        // out of 8".
        const size_t got = receive(buffer + received, length - received, received, length);
        if (got == 0)
            waitReadable(deadline);
        received += got;
    }
}

size_t veUnixProcessConnection::readSome(char* buffer, size_t capacity, unsigned int timeoutMs)
{
    const int64_t deadline = m_clock.monotonicMs() + timeoutMs;
    for (;;) {
        const size_t got = receive(buffer, capacity, 0, capacity);
        if (got > 0)
            return got;
        // Returning means there is something to receive, not that bytes are certain, hence the
        // loop.
        waitReadable(deadline);
    }
}

size_t veUnixProcessConnection::readAvailable(char* buffer, size_t capacity)
{
    // Never waits: 0 means nothing is there at the moment, while a closed peer still throws.
    return receive(buffer, capacity, 0, capacity);
}
