// The process's side of its channel: adopting the descriptor, the figures
// page, and the thread that answers the enabler.
#include "ProcessChannel.h"

#include "ChannelPacket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace veProcessChannel;
using namespace vexoutils;

// Closes what a test opened, even when a failed ASSERT returns early. Each descriptor may be kept
// only once and must not be owned by anything else, or it would be closed twice.
class Descriptors
{
public:
    ~Descriptors()
    {
        for (int fd : _fds)
            ::close(fd);
    }
    int keep(int fd)
    {
        _fds.push_back(fd);
        return fd;
    }
    std::pair<int, int> socketPair(int type)
    {
        int ends[2] = {-1, -1};
        // EXPECT, because ASSERT cannot be used in a function that returns a value. On failure
        // both ends stay -1, and closing -1 does no harm.
        EXPECT_EQ(::socketpair(AF_UNIX, type, 0, ends), 0);
        return {keep(ends[0]), keep(ends[1])};
    }

private:
    std::vector<int> _fds;
};

// Takes one value through each reason for refusal, from text that is no number to an open
// descriptor of the wrong kind, and then one that is accepted. Adoption returns the same number
// rather than a duplicate, so `fds` still closes it.
TEST(ProcessChannelTest, AdoptsOnlyAUnixSeqpacketSocket)
{
    Descriptors fds;
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    fds.keep(pipeEnds[0]);
    fds.keep(pipeEnds[1]);
    const int stream = fds.socketPair(SOCK_STREAM).first;
    const int seqpacket = fds.socketPair(SOCK_SEQPACKET).first;
    // A number no descriptor has while the cases run.
    const int closed = ::dup(stream);
    ::close(closed);
    // `why` needs to be only a part of the reason, which leaves the wording around it free.
    const struct
    {
        std::string value;
        const char* why; // null: adopted
    } cases[] = {
        {"", "'' is not a descriptor number"},
        {"4x", "'4x' is not a descriptor number"},
        {"-4", "'-4' is not a descriptor number"},
        {"2", "descriptor 2 is a standard one"},
        {std::to_string(closed), "is not open"},
        {std::to_string(pipeEnds[0]), "is not a Unix-domain SOCK_SEQPACKET socket"},
        {std::to_string(stream), "is not a Unix-domain SOCK_SEQPACKET socket"},
        {std::to_string(seqpacket), nullptr},
    };
    for (const auto& c : cases) {
        std::string why;
        const int fd = adoptProcessChannel(c.value.c_str(), &why);
        if (!c.why) {
            EXPECT_EQ(std::to_string(fd), c.value);
            // The pair was made without SOCK_CLOEXEC, so the flag can only come from the adoption.
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        } else {
            EXPECT_EQ(fd, -1) << c.value;
            EXPECT_NE(why.find(c.why), std::string::npos) << c.value << ": " << why;
        }
    }
    std::string why;
    EXPECT_EQ(adoptProcessChannel(nullptr, &why), -1);
}

// Reads the page through a second, read-only mapping, so the values checked have passed through
// the shared memory and not just through the recorder's own pointer.
TEST(ProcessChannelTest, FiguresPageIsSealedSharedAndWrittenUnderItsSequence)
{
    FiguresPageMemory memory;
    std::string why;
    ASSERT_TRUE(createFiguresPage(&memory, &why)) << why;
    const int seals = ::fcntl(memory.descriptor, F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL), F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    // A write seal would rule out the shared writable mapping the recorder stores through.
    EXPECT_FALSE(seals & F_SEAL_WRITE);
    EXPECT_NE(::ftruncate(memory.descriptor, 0), 0);
    EXPECT_TRUE(::fcntl(memory.descriptor, F_GETFD) & FD_CLOEXEC);

    // As the enabler sees it: a mapping of its own.
    void* mapped = ::mmap(nullptr, FiguresPageBytes, PROT_READ, MAP_SHARED, memory.descriptor, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto* seen = static_cast<const FiguresPage*>(mapped);
    EXPECT_EQ(seen->magic.load(), FiguresPage::PageMagic);
    EXPECT_EQ(seen->requests.load(), 0u);

    FiguresRecorder recorder(*memory.page);
    // The figures are user, system and total, in that order.
    recorder.requestStarted({100, 50, 150});
    recorder.requestEnded({400, 80, 480}, 5 << 20);
    recorder.requestStarted({1000, 100, 1100});
    recorder.requestEnded({1500, 110, 1610}, 3 << 20);
    // Two steps for each of the two requests.
    EXPECT_EQ(seen->sequence.load(), 4u);
    EXPECT_EQ(seen->requests.load(), 2u);
    // The second request spent 500 user, 10 system and 510 in total, so the split is 510 * 500 /
    // 510 = 500 with 10 left over. The first request's 300 and 30 are replaced, not added to.
    EXPECT_EQ(seen->userCpuUs.load(), 500);
    EXPECT_EQ(seen->systemCpuUs.load(), 10);
    // The last request's peak, although the first one's was higher: the page keeps no maximum.
    EXPECT_EQ(seen->peakMemoryBytes.load(), 3 << 20);
    ::munmap(mapped, FiguresPageBytes);
    ::close(memory.descriptor);
}

// The total is the thread's exact clock; the kernel's tick samples only
// split it.
TEST(ProcessChannelTest, RequestCpuIsTheExactTotalSplitAsTheKernelSampledIt)
{
    struct Case
    {
        const char* what;
        CpuTimes start, end;
        int64_t user, system;
    };
    // In the first case 3000 to 1000 sampled splits 600 into 450 and 150. In the second the
    // samples did not move, so the life's 3000 to 1000 splits 200 into 150 and 50. In the last a
    // tick of 4000 exceeds the exact 170, and only 170 is reported.
    const Case cases[] = {
        {"samples during the request", {1000, 1000, 2000}, {4000, 2000, 2600}, 450, 150},
        {"a short request the ticks missed: the thread's life so far", {3000, 1000, 4000}, {3000, 1000, 4200}, 150, 50},
        {"nothing sampled yet", {0, 0, 0}, {0, 0, 180}, 180, 0},
        {"a whole tick sampled for a short request", {0, 0, 0}, {4000, 0, 170}, 170, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CpuTimes spent = requestCpu(c.start, c.end);
        EXPECT_EQ(spent.totalUs, c.end.totalUs - c.start.totalUs);
        EXPECT_EQ(spent.userUs, c.user);
        EXPECT_EQ(spent.systemUs, c.system);
    }
}

// Stands in for the engine's stack with a fixed text of two frames. The counter is atomic because
// the channel's thread raises it while the test's thread reads it.
class FakeStacks final : public StackSource
{
public:
    int32_t readStack(char* text, std::size_t capacity, std::size_t* length) override
    {
        // The terminating null is left out of the length, as the message carries its length in the
        // header.
        const char stack[] = "inner() /x.php:3\n{main} /x.php:9\n";
        *length = std::min(capacity, sizeof stack - 1);
        std::memcpy(text, stack, *length);
        ++asked;
        return 2;
    }
    std::atomic<int> asked{0};
};

void sendHeader(int fd, const Header& header)
{
    ASSERT_EQ(::send(fd, &header, sizeof header, MSG_NOSIGNAL), ssize_t(sizeof header));
}

TEST(ProcessChannelTest, SharesTheFiguresAndAnswersStackRequestsUntilTheEnablerLeaves)
{
    Descriptors fds;
    // The channel is given a duplicate of `process`, because it closes its socket itself and `fds`
    // closes this one.
    auto [enabler, process] = fds.socketPair(SOCK_SEQPACKET);
    FiguresPageMemory memory;
    std::string why;
    ASSERT_TRUE(createFiguresPage(&memory, &why)) << why;
    const int stop = fds.keep(::eventfd(0, EFD_CLOEXEC));
    FakeStacks stacks;
    // The channel owns its end from here.
    auto* channel = new ProcessChannel(::dup(process), memory.descriptor, stacks, VDebug::STDERR);
    std::thread thread([&] { channel->run(stop); });

    // run() sends the figures before it polls, so they are the first packet whatever is asked
    // later.
    const ChannelPacket figures = receiveChannelPacket(enabler);
    EXPECT_EQ(figures.header.magic, Magic);
    EXPECT_EQ(figures.header.type, uint32_t(MessageType::Figures));
    ASSERT_GE(figures.descriptor, 0);
    // Received descriptors are new numbers in this process, so this one is the test's to close.
    fds.keep(figures.descriptor);
    void* mapped = ::mmap(nullptr, FiguresPageBytes, PROT_READ, MAP_SHARED, figures.descriptor, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    EXPECT_EQ(static_cast<const FiguresPage*>(mapped)->magic.load(), FiguresPage::PageMagic);
    ::munmap(mapped, FiguresPageBytes);

    // Foreign and unknown messages go unanswered; the ask after them is
    // answered with its own sequence.
    Header foreign = makeHeader(MessageType::StackRequest, 1);
    // Right type but wrong magic; the next message has the right magic but a type that is no ask,
    // and the third is shorter than a header.
    foreign.magic = 0x12345678;
    sendHeader(enabler, foreign);
    sendHeader(enabler, makeHeader(MessageType::Stack, 2));
    const char shortPacket[3] = {};
    ::send(enabler, shortPacket, sizeof shortPacket, MSG_NOSIGNAL);
    sendHeader(enabler, makeHeader(MessageType::StackRequest, 7));
    const ChannelPacket stack = receiveChannelPacket(enabler);
    EXPECT_EQ(stack.header.magic, Magic);
    EXPECT_EQ(stack.header.type, uint32_t(MessageType::Stack));
    // The ignored messages carried 1 and 2, so an answer to either would show here.
    EXPECT_EQ(stack.header.sequence, 7u);
    EXPECT_EQ(stack.header.value, 2);
    EXPECT_EQ(stack.header.length, uint32_t(stack.text.size()));
    EXPECT_EQ(stack.text, "inner() /x.php:3\n{main} /x.php:9\n");
    // Settled by now: the count is raised before the answer is sent, and the answer has arrived.
    EXPECT_EQ(stacks.asked.load(), 1);

    // The enabler's end closes: the thread ends.
    ::shutdown(enabler, SHUT_RDWR);
    // Would hang if run() missed the hang-up. It also has to come before the delete, as the thread
    // uses the channel until it returns.
    thread.join();
    delete channel;

    // The stop descriptor ends it too.
    auto [enabler2, process2] = fds.socketPair(SOCK_SEQPACKET);
    // Without a page nothing is sent, and run() goes straight to waiting.
    ProcessChannel stopped(::dup(process2), -1, stacks, VDebug::STDERR);
    std::thread second([&] { stopped.run(stop); });
    const uint64_t one = 1;
    // Makes the eventfd readable. The enabler's second end stays open, so only the stop can end
    // this thread.
    ASSERT_EQ(::write(stop, &one, sizeof one), ssize_t(sizeof one));
    second.join();
    (void)enabler2;
}

} // namespace
