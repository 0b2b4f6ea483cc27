#pragma once

// The channel between the enabler and one PHP process that serves its
// requests: a SOCK_SEQPACKET socketpair whose process end the process holds
// as descriptor ChannelFd, named by ChannelVariable. A process started on
// its own inherits it; a process forked from a pool's template gets it with
// its start order and takes it as the same descriptor. Nothing else can
// reach it: it has no path. Shared by the enabler and the utilities
// extension (which speaks the process's side), so plain C++ with no
// dependencies beyond the C and C++ libraries.
//
// Every message is one Header, followed in the same packet by `length`
// bytes of text where the type has any:
//   Figures       process -> enabler, once, when the process has started:
//                 carries one descriptor (SCM_RIGHTS), a memfd of
//                 FiguresPageBytes that holds the process's FiguresPage.
//   StackRequest  enabler -> process: send the PHP stack of the request
//                 running now. `sequence` is the enabler's number for the
//                 ask, which the answer repeats.
//   Stack         process -> enabler: the answer. `value` is the number of
//                 frames, 0 when no script runs, or minus an errno when the
//                 stack could not be read; the text is one line per frame,
//                 innermost first, "function() file:line" as the slow log
//                 shows them.
// A message of another magic or type is ignored by either side.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace veProcessChannel {

inline constexpr const char* ChannelVariable = "_FCGI_PROCESS_CHANNEL_";
inline constexpr int ChannelFd = 4;

inline constexpr uint32_t Magic = 0x56504331; // "VPC1"

enum class MessageType : uint32_t {
    Figures = 1,
    StackRequest = 2,
    Stack = 3,
};

struct Header
{
    uint32_t magic;
    uint32_t type;     // a MessageType
    uint32_t sequence; // StackRequest and Stack: the ask's number
    int32_t value;     // Stack: frames, or -errno
    uint32_t length;   // bytes of text after the header
    uint32_t reserved;
};

inline Header makeHeader(MessageType type, uint32_t sequence, int32_t value = 0, uint32_t length = 0)
{
    return Header{Magic, static_cast<uint32_t>(type), sequence, value, length, 0};
}

// The largest packet either side sends or reads; a stack text longer than
// the room left after the header is cut at a line's end.
inline constexpr size_t MaxMessageBytes = 64 * 1024;

// What a process tells about the requests it has served, in shared memory
// that the process writes and the enabler only reads. The process writes
// it at every request's end, before the end of the request's answer goes
// out, so that the enabler reads the figures of the request it has just
// seen end. `sequence` is odd while the figures change; a reader that sees
// it odd, or changed across its reads, reads again.
struct FiguresPage
{
    static constexpr uint32_t PageMagic = 0x56504650; // "VPFP"

    std::atomic<uint32_t> magic;    // PageMagic once the page is in use
    std::atomic<uint32_t> sequence; // odd while the figures below change
    std::atomic<uint64_t> requests; // requests ended so far
    // The request that ended last: processor time of the engine's thread
    // from the request's start to its end, and the engine's peak memory
    // use during it.
    std::atomic<int64_t> userCpuUs;
    std::atomic<int64_t> systemCpuUs;
    std::atomic<int64_t> peakMemoryBytes;
};

inline constexpr size_t FiguresPageBytes = 4096;

static_assert(sizeof(FiguresPage) <= FiguresPageBytes);
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free,
              "the page is shared between processes: its atomics must not need a lock");

} // namespace veProcessChannel
