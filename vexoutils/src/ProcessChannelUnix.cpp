/*
 * Implements the process's end of the channel with Linux socket, poll and memfd calls. Two paths
 * run side by side: FiguresRecorder writes each request's figures straight into the shared
 * mapping, while the socket carries the page's descriptor once and then the stack answers. run()
 * sends that descriptor before its first poll, then passes each valid ask to answer(). One buffer
 * serves both directions, so an ask's header has to be copied out before the answer is built over
 * it.
 */
#include "ProcessChannel.h"

#include "InheritedDescriptor.h"
#include "veDescriptorPassing.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexoutils {

using namespace veProcessChannel;

namespace {

// How long an answer waits for room in the channel before it is dropped.
constexpr int SendWaitMs = 1000;

bool socketOption(int fd, int option, int* value)
{
    // Passed in as the room at `value` and overwritten by the kernel with the bytes it stored.
    socklen_t size = sizeof *value;
    return ::getsockopt(fd, SOL_SOCKET, option, value, &size) == 0;
}

} // namespace

int adoptProcessChannel(const char* value, std::string* why)
{
    struct stat st{};
    const int fd = inheritedDescriptor(value, &st, why);
    if (fd < 0)
        return -1;
    // Built only after the descriptor was accepted: a string must not be constructed from a null
    // `value`.
    const std::string text(value);
    int domain = 0;
    int type = 0;
    // Evaluated left to right: a pipe fails on its mode, and domain and type are compared only
    // once both were read. A SOCK_STREAM pair passes everything but the last test.
    if (!S_ISSOCK(st.st_mode) || !socketOption(fd, SO_DOMAIN, &domain) || !socketOption(fd, SO_TYPE, &type) ||
        domain != AF_UNIX || type != SOCK_SEQPACKET) {
        *why = "descriptor " + text + " is not a Unix-domain SOCK_SEQPACKET socket";
        return -1;
    }
    return keepFromPrograms(fd, why) ? fd : -1;
}

bool createFiguresPage(FiguresPageMemory* memory, std::string* why)
{
    // Without MFD_ALLOW_SEALING the memfd starts out sealed against further seals, and F_ADD_SEALS
    // below would fail.
    const int fd = ::memfd_create("vexo-figures", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        *why = std::string("memfd_create: ") + std::strerror(errno);
        return false;
    }
    void* mapped = MAP_FAILED;
    // The size comes before the seals, since F_SEAL_GROW would refuse to extend the empty file.
    // F_SEAL_SEAL closes the set, so no holder of the descriptor can add a write seal later.
    if (::ftruncate(fd, FiguresPageBytes) != 0) {
        *why = std::string("ftruncate: ") + std::strerror(errno);
    } else if (::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        *why = std::string("sealing: ") + std::strerror(errno);
    } else {
        mapped = ::mmap(nullptr, FiguresPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED)
            *why = std::string("mmap: ") + std::strerror(errno);
    }
    // Each failing branch leaves `mapped` at MAP_FAILED, so this one test covers them all.
    // `memory` is untouched on failure and keeps its -1 and null defaults.
    if (mapped == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    auto* page = new (mapped) FiguresPage{};
    // Stored after the fields are initialised and with release order, so a reader that sees the
    // magic through an acquire load sees them too.
    page->magic.store(FiguresPage::PageMagic, std::memory_order_release);
    memory->descriptor = fd;
    memory->page = page;
    return true;
}

FiguresRecorder::FiguresRecorder(FiguresPage& page)
    : _page(page)
{
}

CpuTimes requestCpu(const CpuTimes& start, const CpuTimes& end)
{
    CpuTimes spent;
    spent.totalUs = std::max<int64_t>(0, end.totalUs - start.totalUs);
    int64_t user = std::max<int64_t>(0, end.userUs - start.userUs);
    int64_t system = std::max<int64_t>(0, end.systemUs - start.systemUs);
    // No tick fell into the request, so its own samples give no proportion; the thread's totals up
    // to `end` stand in for them.
    if (user + system == 0) {
        user = std::max<int64_t>(0, end.userUs);
        system = std::max<int64_t>(0, end.systemUs);
    }
    if (user + system == 0) {
        spent.userUs = spent.totalUs;
        return spent;
    }
    // Rounds to the nearest microsecond, in double so that the product cannot overflow int64_t.
    // With 300 exact, 2000 user and 4000 system sampled, user gets 100. System takes the
    // remainder, so the two parts always add up to the total.
    spent.userUs = static_cast<int64_t>(static_cast<double>(spent.totalUs) * static_cast<double>(user) /
                                        static_cast<double>(user + system) + 0.5);
    spent.systemUs = spent.totalUs - spent.userUs;
    return spent;
}

void FiguresRecorder::requestEnded(const CpuTimes& now, int64_t peakMemoryBytes)
{
    const CpuTimes spent = requestCpu(_start, now);
    // A seqlock with this thread as its only writer.
    const uint32_t sequence = _page.sequence.load(std::memory_order_relaxed);
    _page.sequence.store(sequence + 1, std::memory_order_relaxed);
    // Keeps the odd sequence ahead of the figures below. A release store of the sequence would not
    // do, as it orders only what precedes it.
    std::atomic_thread_fence(std::memory_order_release);
    _page.userCpuUs.store(spent.userUs, std::memory_order_relaxed);
    _page.systemCpuUs.store(spent.systemUs, std::memory_order_relaxed);
    _page.peakMemoryBytes.store(peakMemoryBytes, std::memory_order_relaxed);
    // A separate load and store are enough, since no other thread writes the counter.
    _page.requests.store(_page.requests.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // Even again, and released after the figures. The first request takes the sequence from 0
    // through 1 to 2; a reader that finds it odd, or changed across its reads, has to read again.
    _page.sequence.store(sequence + 2, std::memory_order_release);
}

ProcessChannel::ProcessChannel(int channel, int figuresDescriptor, StackSource& stacks, VDebug::StreamId log)
    : _channel(channel)
    , _figuresDescriptor(figuresDescriptor)
    , _stacks(stacks)
    , _log(log)
    , _buffer(MaxMessageBytes)
{
}

ProcessChannel::~ProcessChannel()
{
    if (_figuresDescriptor >= 0)
        ::close(_figuresDescriptor);
    ::close(_channel);
}

void ProcessChannel::sendFigures()
{
    if (_figuresDescriptor < 0)
        return;
    const Header header = makeHeader(MessageType::Figures, 0);
    if (veDescriptorPassing::sendWithDescriptor(_channel, &header, sizeof header, _figuresDescriptor, MSG_NOSIGNAL) < 0)
        vDebugWarning(_log) << "Cannot share the figures page with the enabler:" << std::strerror(errno) << flush;
    // The enabler has its own copy now; the mapping here stays.
    ::close(_figuresDescriptor);
    // Keeps the destructor from closing the same number again, when it may already belong to
    // another file.
    _figuresDescriptor = -1;
}

void ProcessChannel::run(int stopDescriptor)
{
    sendFigures();
    for (;;) {
        pollfd waits[2] = {{_channel, POLLIN, 0}, {stopDescriptor, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            vDebugError(_log) << "The process channel's wait failed:" << std::strerror(errno) << flush;
            return;
        }
        // Looked at before the channel, so a stop wins over asks still queued.
        if (waits[1].revents)
            return;
        // POLLIN can arrive together with POLLHUP, so it is tested first: queued asks are still
        // read after the enabler closes, and the read of 0 then ends the loop.
        if (!(waits[0].revents & POLLIN)) {
            if (waits[0].revents)
                return; // the enabler's end is gone
            continue;
        }

        iovec part{_buffer.data(), _buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // MSG_DONTWAIT keeps the thread out of a blocking read, where it would not notice the stop
        // descriptor.
        const ssize_t n = ::recvmsg(_channel, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n == 0)
            return;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            vDebugError(_log) << "The process channel's read failed:" << std::strerror(errno) << flush;
            return;
        }
        // Descriptors nobody asked for are not kept.
        for (const int fd : veDescriptorPassing::received(message))
            ::close(fd);
        Header header;
        // Checked after the descriptors were closed, so a message too short to use leaves none
        // open.
        if (static_cast<std::size_t>(n) < sizeof header)
            continue;
        std::memcpy(&header, _buffer.data(), sizeof header);
        if (header.magic == Magic && header.type == static_cast<uint32_t>(MessageType::StackRequest))
            answer(header.sequence, stopDescriptor);
    }
}

void ProcessChannel::answer(uint32_t sequence, int stopDescriptor)
{
    std::size_t length = 0;
    // The text goes directly behind the space for the header, which is filled in once value and
    // length are known; the whole answer then leaves as one packet.
    int32_t value = _stacks.readStack(_buffer.data() + sizeof(Header), _buffer.size() - sizeof(Header), &length);
    // A length beyond the room offered would make send() read past the buffer; the answer then
    // goes out without text but keeps its value.
    if (length > _buffer.size() - sizeof(Header))
        length = 0;
    const Header header = makeHeader(MessageType::Stack, sequence, value, static_cast<uint32_t>(length));
    std::memcpy(_buffer.data(), &header, sizeof header);
    const std::size_t bytes = sizeof header + length;
    for (int tries = 0; tries < 2; ++tries) {
        const ssize_t sent = ::send(_channel, _buffer.data(), bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return;
        if (errno == EINTR) {
            // Cancels the loop's increment, so an interrupted send does not use up a try.
            --tries;
            continue;
        }
        if (errno != EAGAIN)
            break;
        // The enabler reads slowly: wait a bounded time for room.
        pollfd waits[2] = {{_channel, POLLOUT, 0}, {stopDescriptor, POLLIN, 0}};
        // A timeout, a failed wait or a stop drops the answer, so a slow enabler cannot hold up
        // the thread's end.
        if (::poll(waits, 2, SendWaitMs) <= 0 || waits[1].revents)
            break;
    }
    vDebugWarning(_log) << "The answer to stack request" << sequence << "could not be sent:" << std::strerror(errno)
                        << flush;
}

} // namespace vexoutils
