#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <ucontext.h>

// Library-internal: writes a minidump of the calling process in the public
// minidump stream format, with the Linux streams crash reporters add:
//
//   header, stream directory
//   system info        (CPU, kernel version, platform "Linux")
//   misc info          (process id)
//   exception          (signal number, si_code, fault address, the crashing
//                       thread's register context)
//   thread list        (the crashing thread: id, context, stack memory)
//   module list        (every mapped ELF file: path, base, size, build id)
//   memory list        (the crashing thread's stack, the code around the
//                       instruction pointer, the writable data segments of
//                       the modules)
//   Linux streams      /proc/self/maps, /proc/self/status, command line, auxv
//
// Every buffer is allocated by the constructor; write() makes system calls
// only and may run in a signal handler. Only one write() may run at a time.
class VMinidumpWriter
{
public:
    VMinidumpWriter();
    ~VMinidumpWriter();

    VMinidumpWriter(const VMinidumpWriter&) = delete;
    VMinidumpWriter& operator=(const VMinidumpWriter&) = delete;

    // False when the buffers could not be allocated.
    bool isValid() const { return _scratch != nullptr; }

    // Writes the dump to `fd` from its current start. `info` and `context`
    // are those the signal handler received; `tid` is the crashing thread.
    // Answers 0, or the errno of the failure.
    int write(int fd, int signo, const siginfo_t* info, const ucontext_t* context, pid_t tid);

    // Sizes of what is kept: dumps of processes beyond them lose the rest.
    static constexpr size_t MAX_PROC_FILE = 4u << 20;  // /proc/self/maps
    static constexpr size_t MAX_SMALL_PROC_FILE = 64u << 10;
    static constexpr size_t MAX_MAPPINGS = 32768;
    static constexpr size_t MAX_MODULES = 2048;
    static constexpr size_t MAX_MEMORY_RANGES = 4096;
    static constexpr uint64_t MAX_STACK_BYTES = 1u << 20;
    static constexpr uint64_t MAX_DATA_SEGMENT_BYTES = 64u << 20;
    static constexpr uint64_t MAX_DATA_TOTAL_BYTES = 512u << 20;

    struct Scratch;

private:
    // What is read at construction: processor and kernel.
    struct SystemFacts
    {
        uint16_t processorLevel = 0;
        uint16_t processorRevision = 0;
        uint8_t processorCount = 0;
        uint32_t vendor[3] = {};
        uint32_t version = 0;
        uint32_t features = 0;
        uint32_t amdFeatures = 0;
        uint32_t kernelMajor = 0, kernelMinor = 0, kernelBuild = 0;
        char kernelText[256] = {};
    };

    // The steps of write(), in their order; each adds what it writes to
    // the dump's directory. A failed write sticks in the dump's file and
    // makes the later steps write nothing.
    struct Dump;
    void readProcFiles(Dump& dump);
    void parseMappings(Dump& dump);
    void findModules(Dump& dump);
    void writeMemory(Dump& dump, const ucontext_t* context);
    void writeStack(Dump& dump, uint64_t stackPointer);
    void writeCodeAround(Dump& dump, uint64_t instructionPointer);
    void writeDataSegments(Dump& dump);
    void writeContext(Dump& dump, const ucontext_t* context);
    void writeSystemInfo(Dump& dump);
    void writeMiscInfo(Dump& dump);
    void writeException(Dump& dump, int signo, const siginfo_t* info, pid_t tid);
    void writeThreadList(Dump& dump, pid_t tid);
    void writeModules(Dump& dump);
    void writeModuleNameAndBuildId(Dump& dump, size_t moduleIndex);
    void writeModuleList(Dump& dump);
    void writeMemoryList(Dump& dump);
    void writeLinuxStreams(Dump& dump);
    void writeHeader(Dump& dump);

    Scratch* _scratch = nullptr;
    size_t _scratchSize = 0;
    SystemFacts _facts;
};
