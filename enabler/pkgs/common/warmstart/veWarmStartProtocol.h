#pragma once

// The control channel between the enabler and a pool's template process: a
// SOCK_SEQPACKET socketpair whose template end the template inherits as the
// descriptor named by WarmStartChannelVariable. Shared by the enabler and
// the extension manager (which runs the template's half), so plain C++ with
// no dependencies.
//
// Every message is one WarmStartMessage. The enabler sends Order messages,
// each carrying two descriptors with SCM_RIGHTS: the new process's
// listening socket, then the read end of its shutdown pipe. The template
// sends Hello once it is ready for orders (value: its pid), and one Started
// per order (value: the new process's pid, or minus the errno of the
// failure), in the order of the orders.

#include <cstdint>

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

} // namespace veWarmStart
