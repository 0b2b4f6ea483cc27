#pragma once

// The control channel between the enabler and a pool's template process: a
// SOCK_SEQPACKET socketpair whose template end the template inherits as the
// descriptor named by WarmStartChannelVariable. Shared by the enabler and
// the extension manager (which runs the template's half), so plain C++ with
// no dependencies beyond the C library.
//
// Every message is one WarmStartMessage. The enabler sends Order messages,
// each carrying three descriptors with SCM_RIGHTS: the new process's
// listening socket, the read end of its shutdown pipe, and its end of the
// process's channel (which the new process takes as the same descriptor
// as the template has its control channel, see veProcessChannelProtocol.h). The template
// sends Hello once it is ready for orders (value: its pid), and one Started
// per order (value: the new process's pid, or minus the errno of the
// failure), in the order of the orders.

#include <cstdint>
#include <cstring>

#include "veDescriptorPassing.h"

#include <sys/socket.h>

namespace veWarmStart {

inline constexpr const char* ChannelVariable = "_FCGI_TEMPLATE_CHANNEL_";
// The template's descriptor of its channel end.
inline constexpr int ChannelFd = 4;

inline constexpr uint32_t Magic = 0x56575331; // "VWS1"

enum class MessageType : uint32_t {
    Hello = 1,
    Order = 2,
    Started = 3,
};

struct Message
{
    uint32_t magic;
    uint32_t type;     // a MessageType
    uint32_t sequence; // Order and Started: the order's number
    int32_t value;
};

inline Message makeMessage(MessageType type, uint32_t sequence, int32_t value)
{
    return Message{Magic, static_cast<uint32_t>(type), sequence, value};
}

// One Order on the wire: the message and room for its two descriptors,
// with the header that sendmsg and recvmsg take. Not to be copied: the
// header points into the envelope itself.
struct OrderEnvelope
{
    static constexpr int Descriptors = 3;

    Message message{};
    iovec part{&message, sizeof message};
    alignas(cmsghdr) char control[CMSG_SPACE(Descriptors * sizeof(int))] = {};
    msghdr header{.msg_name = nullptr,
                  .msg_namelen = 0,
                  .msg_iov = &part,
                  .msg_iovlen = 1,
                  .msg_control = control,
                  .msg_controllen = sizeof control,
                  .msg_flags = 0};

    OrderEnvelope() = default;
    OrderEnvelope(const OrderEnvelope&) = delete;
    OrderEnvelope& operator=(const OrderEnvelope&) = delete;

    // Sender: the new process's listening socket, its shutdown pipe's read
    // end and its channel's end.
    void attach(int listeningSocket, int shutdownPipe, int processChannel)
    {
        const int fds[Descriptors] = {listeningSocket, shutdownPipe, processChannel};
        veDescriptorPassing::attach(header, fds, Descriptors);
    }
};

} // namespace veWarmStart
