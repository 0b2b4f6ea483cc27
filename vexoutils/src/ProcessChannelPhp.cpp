// The process channel's hooks into the engine: the stack of the engine's
// thread, and the figures of each request.
#include "PhpEngine.h"

#include "BackgroundThreads.h"
#include "MemoryReader.h"
#include "PhpStackReader.h"
#include "ProcessChannel.h"
#include "VException.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace vexoutils {

namespace {

// Set between the request's start and end hooks, so that no frame is read
// while the engine starts or tears down a request.
std::atomic<bool> requestRunning{false};
// Never freed: the page stays mapped for the process's life.
FiguresRecorder* recorder = nullptr;
// The channel's descriptor once its thread runs, else -1.
std::atomic<int> channelDescriptor{-1};

// A process the script forks has no channel thread; left with the
// descriptor it would hold the enabler's channel open as long as it lives.
void closeChannelInForkedChild()
{
    const int fd = channelDescriptor.load(std::memory_order_relaxed);
    if (fd >= 0)
        ::close(fd);
    channelDescriptor.store(-1, std::memory_order_relaxed);
}

class EngineStacks final : public StackSource
{
public:
    int32_t readStack(char* text, std::size_t capacity, std::size_t* length) override
    {
        *length = 0;
        if (!requestRunning.load(std::memory_order_acquire))
            return 0;
        return _reader.read(text, capacity, length);
    }

private:
    PipeMemoryReader _memory;
    PhpStackReader _reader{_memory, &EG(current_execute_data)};
};

CpuTimes threadCpuTimes()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    timespec clock{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &clock);
    return CpuTimes{int64_t(usage.ru_utime.tv_sec) * 1000000 + usage.ru_utime.tv_usec,
                    int64_t(usage.ru_stime.tv_sec) * 1000000 + usage.ru_stime.tv_usec,
                    int64_t(clock.tv_sec) * 1000000 + clock.tv_nsec / 1000};
}

} // namespace

void startProcessChannel(BackgroundThreads& threads, VDebug::StreamId log)
{
    const char* value = std::getenv(veProcessChannel::ChannelVariable);
    if (!value) {
        vDebug1(log) << "No process channel:" << veProcessChannel::ChannelVariable << "is not set" << flush;
        return;
    }
    std::string why;
    const int channel = adoptProcessChannel(value, &why);
    if (channel < 0) {
        vDebugWarning(log) << veProcessChannel::ChannelVariable << "ignored:" << why.c_str() << flush;
        return;
    }
    FiguresPageMemory figures;
    if (!createFiguresPage(&figures, &why))
        vDebugWarning(log) << "No figures page for the enabler:" << why.c_str() << flush;
    try {
        // Kept for the process's life: an abandoned thread may still use it.
        static EngineStacks* stacks = new EngineStacks;
        auto body = std::make_shared<ProcessChannel>(channel, figures.descriptor, *stacks, log);
        if (figures.page && !recorder)
            recorder = new FiguresRecorder(*figures.page);
        threads.start("vexo-channel", [body](int stop) { body->run(stop); });
        static const bool forkHandler = ::pthread_atfork(nullptr, nullptr, closeChannelInForkedChild) == 0;
        if (!forkHandler)
            vDebugWarning(log) << "Processes that scripts fork will keep the process channel" << flush;
        channelDescriptor.store(channel, std::memory_order_relaxed);
    } catch (const VException& e) {
        vDebugError(log) << "The process channel cannot start:" << e.what() << flush;
    }
}

void processChannelRequestStarted()
{
    if (recorder)
        recorder->requestStarted(threadCpuTimes());
    requestRunning.store(true, std::memory_order_release);
}

void processChannelRequestEnded()
{
    requestRunning.store(false, std::memory_order_release);
    if (recorder)
        recorder->requestEnded(threadCpuTimes(), static_cast<int64_t>(zend_memory_peak_usage(true)));
}

} // namespace vexoutils
