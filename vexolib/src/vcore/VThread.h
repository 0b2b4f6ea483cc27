#pragma once

#include "VTraceElement.h"
#include "VexoLibExport.h"

#include <QString>

#include <memory>

class VRunnable;

// A named thread, started explicitly and joined. The body is the runnable's
// run() when one is given, otherwise the virtual run().
//
// Every started thread is entered in a process-wide registry under its
// kernel thread id (gettid()), together with its event backtrace; start()
// returns only once the new thread is registered. Every started thread has
// an alternate signal stack (VCrashHandler::prepareCurrentThread()), so the
// crash handler reports an overflow of its stack too. An exception of any type
// (such as VException) escaping the body is logged at ERROR on standard
// error and ends that thread only.
//
// A VThread object is used by one controlling thread (start, join, destroy).
// Destroying a started, unjoined thread cancels it at its next cancellation
// point and waits for it: a derived class should stop and join its thread in
// its own destructor, before its members go away. A thread body may destroy
// its own VThread (and then must not touch it again): the thread goes on
// detached until its body returns. Thread bodies that catch
// everything with catch (...) must rethrow abi::__forced_unwind.
class VEXOLIB_EXPORT VThread
{
public:
    explicit VThread(const char* name = "thread");
    VThread(VRunnable* runnable, const char* name);
    VThread(const VThread&) = delete;
    VThread& operator=(const VThread&) = delete;
    virtual ~VThread();

    // Throws VException when the thread cannot be created or was started
    // already and not joined.
    void start();
    // Waits for the thread to end and removes it from the registry; harmless
    // when the thread was not started or is joined already. Throws
    // VException when the wait fails (for instance, a thread joining itself).
    void join();

    // The kernel thread id; 0 before start() and after join().
    unsigned long getId() const;
    QString getName() const { return _name; }

    static void sleep(unsigned int seconds);
    static void sleepMilli(unsigned int milliseconds);

    // The calling thread's kernel thread id.
    static unsigned long currentThreadId();
    // The calling thread's VThread, or null for a registered external thread.
    // Throws VException for a thread that is not registered.
    static VThread* getCurrentThread();
    // Enters a thread not created by VThread (a host's thread, the main
    // thread) so that it may use the event backtrace.
    static void registerExternalThread(unsigned long threadId);

    // The calling thread's event backtrace; each throws VException when the
    // calling thread is not registered. Thread-safe.
    static void pushTraceElement(const VTraceElement& element);
    static void popTraceElement();
    static void clearStackTrace();
    static int getTraceCount();
    // The backtraces of all registered threads (ordered by thread id), or of
    // the calling thread only, newest event first.
    static QString getStackTrace(bool allThreads);

    // The body when no runnable was given; empty by default.
    virtual void run();

private:
    struct Handle;
    static void* entry(void* argument);
    static void runBody(VThread* self, const QString& name);
    void forget();

    std::shared_ptr<Handle> _handle;
    VRunnable* _runnable = nullptr;
    QString _name;
};
