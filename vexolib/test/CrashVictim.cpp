// A program that installs the crash handler and then crashes, for the crash
// handler's tests. Built with symbols and frame pointers, without inlining.
//
//   crash_victim HANDLER HOW [wait]
//
// HANDLER: "stream:<log file>"  the library's handler reporting on a stream
//          "line:<flags>"       the process-line report; flags: any of
//                               "dumps", "breaks" (comma-separated)
//          "both:<log file>"    the stream first, then "line:dumps"
// HOW:     segv | abort | fpe | ill | bus | kill (SIGSEGV sent with kill)
//          | overflow (of the main thread's stack) | thread (SIGSEGV in a
//          second thread) | overflow-thread (of a second thread's stack,
//          which has prepared an alternate signal stack) | overflow-vthread
//          (of the stack of a VThread, which prepares nothing itself)
//          | overflow-masked-thread (of a second thread's stack, started
//          with every signal blocked, which has prepared itself)
// wait:    read one byte from standard input before crashing.

#include "VCrashHandler.h"
#include "VDebug.h"
#include "VThread.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

// Lands in the writable data segment; the tests look for it in the dump.
char crashVictimDataMarker[] = "vexo-crash-victim-data-marker";

namespace {

VCrashHandler::Settings lineSettings(const std::string& flags)
{
    VCrashHandler::Settings settings;
    settings.report = VCrashHandler::Report::ProcessLine;
    settings.reportTag = "Vexo Test";
    settings.writeDump = flags.find("dumps") != std::string::npos;
    settings.breakIntoDebugger = flags.find("breaks") != std::string::npos;
    return settings;
}

} // namespace

__attribute__((noinline)) int crashVictimRecurse(int depth)
{
    volatile int level = depth;
    if (level < 0)
        return 0;
    volatile char frame[512];
    frame[0] = char(level);
    return crashVictimRecurse(level + 1) + frame[0];
}

class OverflowingThread : public VThread
{
public:
    OverflowingThread()
        : VThread("overflowing")
    {
    }
    void run() override { crashVictimRecurse(0); }
};

__attribute__((noinline)) void crashVictimFault(const std::string& how)
{
    volatile int* volatile nowhere = nullptr;
    volatile int zero = 0;
    if (how == "segv") {
        *nowhere = 42;
    } else if (how == "abort") {
        std::abort();
    } else if (how == "fpe") {
        volatile int quotient = 42 / zero;
        (void)quotient;
    } else if (how == "ill") {
        __builtin_trap();
    } else if (how == "bus") {
        // A page of a file beyond the file's end.
        FILE* file = std::tmpfile();
        void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(file), 0);
        volatile int value = *static_cast<volatile int*>(page);
        (void)value;
    } else if (how == "kill") {
        ::kill(::getpid(), SIGSEGV);
    } else if (how == "overflow") {
        crashVictimRecurse(0);
    } else if (how == "thread") {
        std::thread([] { crashVictimFault("segv"); }).join();
    } else if (how == "overflow-thread") {
        std::thread([] {
            VCrashHandler::prepareCurrentThread();
            crashVictimRecurse(0);
        }).join();
    } else if (how == "overflow-masked-thread") {
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        std::thread thread([] {
            VCrashHandler::prepareCurrentThread();
            crashVictimRecurse(0);
        });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        thread.join();
    } else if (how == "overflow-vthread") {
        OverflowingThread thread;
        thread.start();
        thread.join();
    }
}

__attribute__((noinline)) void crashVictimRun(const std::string& how)
{
    crashVictimFault(how);
    std::printf("still alive after %s\n", how.c_str());
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s HANDLER HOW [wait]\n", argv[0]);
        return 2;
    }
    const std::string handler = argv[1];
    const std::string how = argv[2];
    const size_t colon = handler.find(':');
    const std::string kind = handler.substr(0, colon);
    const std::string value = colon == std::string::npos ? std::string() : handler.substr(colon + 1);

    if (kind == "stream" || kind == "both") {
        const VDebug::StreamId stream = VDebug::registerStream("crash", value.c_str());
        VDebug::registerCrashHandler(stream);
    }
    if (kind == "line")
        VCrashHandler::install(lineSettings(value));
    if (kind == "both")
        VCrashHandler::install(lineSettings("dumps"));

    if (argc > 3 && std::strcmp(argv[3], "wait") == 0) {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) != 1)
            return 3;
    }
    crashVictimRun(how);
    return 0;
}
