#pragma once

// Test aid: one message of a PHP process's channel as the enabler's end
// receives it, with at most one descriptor passed along.

#include "veDescriptorPassing.h"
#include "veProcessChannelProtocol.h"

#include <QByteArray>

#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

struct ChannelPacket
{
    bool received = false;
    veProcessChannel::Header header{};
    QByteArray text;
    int descriptor = -1; // the caller's to close
};

// Waits at most `timeoutMs` (-1: for good) for a packet on `fd`; one
// shorter than a header counts as none.
inline ChannelPacket receiveChannelPacket(int fd, int timeoutMs = -1)
{
    ChannelPacket packet;
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, timeoutMs) <= 0)
        return packet;
    char buffer[veProcessChannel::MaxMessageBytes];
    iovec part{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n < ssize_t(sizeof(veProcessChannel::Header)))
        return packet;
    packet.received = true;
    std::memcpy(&packet.header, buffer, sizeof(veProcessChannel::Header));
    packet.text = QByteArray(buffer + sizeof(veProcessChannel::Header),
                             qsizetype(n - ssize_t(sizeof(veProcessChannel::Header))));
    if (const std::vector<int> fds = veDescriptorPassing::received(message); !fds.empty())
        packet.descriptor = fds.front();
    return packet;
}
