#pragma once

#include "BackgroundThreads.h"
#include "VDebug.h"

#include "veProcessChannelProtocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The process's side of its channel to the enabler: the figures page it
// shares, and the thread that answers the enabler's asks.
namespace vexoutils {

// The descriptor `value` names when it is a decimal number above the
// standard ones that is an AF_UNIX SOCK_SEQPACKET socket; it is then marked
// close-on-exec, so that programs the script starts do not keep it. -1
// otherwise, with the reason in `why`.
int adoptProcessChannel(const char* value, std::string* why);

struct FiguresPageMemory
{
    int descriptor = -1; // a sealed memfd of FiguresPageBytes
    veProcessChannel::FiguresPage* page = nullptr;
};

// A new page, mapped shared and in use (its magic set). Its size is sealed:
// the enabler maps it, and a shrink would fault the enabler's reads. False
// with the reason in `why` when it cannot be made.
bool createFiguresPage(FiguresPageMemory* memory, std::string* why);

// The engine thread's processor time. The kernel keeps the thread's total
// exactly (its CPU clock) but splits it between user and system mode only
// by sampling at its clock ticks, so over a request shorter than a few
// ticks the sampled figures say little (0, or a whole tick).
struct CpuTimes
{
    int64_t userUs = 0;   // sampled
    int64_t systemUs = 0; // sampled
    int64_t totalUs = 0;  // exact
};

// A request's processor time: its exact total, split between user and
// system mode in the proportion the kernel sampled during the request, or,
// when it sampled nothing then, over the thread's life so far (all user
// mode when it has sampled nothing at all).
CpuTimes requestCpu(const CpuTimes& start, const CpuTimes& end);

// Writes each request's figures into the page, on the engine's thread.
class FiguresRecorder
{
public:
    explicit FiguresRecorder(veProcessChannel::FiguresPage& page);

    void requestStarted(const CpuTimes& now) { _start = now; }
    // Stores the request's figures and counts it, under the page's
    // sequence: odd while they change.
    void requestEnded(const CpuTimes& now, int64_t peakMemoryBytes);

private:
    veProcessChannel::FiguresPage& _page;
    CpuTimes _start;
};

// What answers a StackRequest: as Stack's value, the number of frames, 0
// when no script runs, or -errno; the text into `text`, at most `capacity`
// bytes, its length into `length`. Called on the channel's thread.
class StackSource
{
public:
    virtual ~StackSource() = default;
    virtual int32_t readStack(char* text, std::size_t capacity, std::size_t* length) = 0;
};

// The channel's thread body. It sends Figures with the page's descriptor
// once, then answers every StackRequest with a Stack message repeating the
// ask's sequence, until the stop descriptor fires or the enabler closes its
// end. Other messages are ignored.
class ProcessChannel
{
public:
    // Takes `channel` and `figuresDescriptor` (-1: no page to share) and
    // closes them when destroyed.
    ProcessChannel(int channel, int figuresDescriptor, StackSource& stacks, VDebug::StreamId log);
    ~ProcessChannel();
    ProcessChannel(const ProcessChannel&) = delete;
    ProcessChannel& operator=(const ProcessChannel&) = delete;

    void run(int stopDescriptor);

private:
    void sendFigures();
    void answer(uint32_t sequence, int stopDescriptor);

    int _channel;
    int _figuresDescriptor;
    StackSource& _stacks;
    VDebug::StreamId _log;
    std::vector<char> _buffer; // one message, in or out
};

// The module's hooks (the engine's side, defined with the engine's headers).
// Adopts the channel the environment names, shares a figures page and
// starts the channel's thread; without a channel nothing happens, and a
// wrong one is a warning in `log`.
void startProcessChannel(BackgroundThreads& threads, VDebug::StreamId log);
void processChannelRequestStarted();
void processChannelRequestEnded();

} // namespace vexoutils
