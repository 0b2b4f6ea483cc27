#pragma once

// Descriptors passed with SCM_RIGHTS in one message over a Unix-domain
// socket: both ends of the enabler's channels to its PHP processes and
// templates use these, so plain C++ with no dependencies beyond the C
// library.

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include <sys/socket.h>

namespace veDescriptorPassing {

// Puts `count` descriptors into the control buffer of `header`, which must
// have room for CMSG_SPACE(count * sizeof(int)) bytes.
inline void attach(msghdr& header, const int* fds, std::size_t count)
{
    header.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* item = CMSG_FIRSTHDR(&header);
    item->cmsg_level = SOL_SOCKET;
    item->cmsg_type = SCM_RIGHTS;
    item->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(item), fds, count * sizeof(int));
}

// Sends `length` bytes of `data` and the descriptor `fd` as one message;
// what sendmsg returns, tried again when a signal interrupts it.
inline ssize_t sendWithDescriptor(int socket, const void* data, std::size_t length, int fd, int flags)
{
    iovec part{const_cast<void*>(data), length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    attach(message, &fd, 1);
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &message, flags);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

// Every descriptor that came with the message `header` received, in order.
// The receiver owns them: it closes those it does not keep.
inline std::vector<int> received(msghdr& header)
{
    std::vector<int> fds;
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
        if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(item) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    return fds;
}

} // namespace veDescriptorPassing
