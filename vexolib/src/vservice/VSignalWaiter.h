#pragma once

#include "VexoLibExport.h"

#include <QList>

#include <functional>
#include <memory>

class VThread;

// Takes signals away from asynchronous delivery and hands them, one at a
// time, to a function running on a thread of its own ("signals"), where any
// code may run: the function is never called inside a signal handler.
//
// block() must run on the main thread before any other thread exists: the
// mask is per thread, and only threads created afterwards inherit it. A
// signal sent to the process while a thread that did not block it runs is
// delivered to that thread with its default action instead. Processes
// started with fork and exec inherit the blocked mask as well: unblock the
// signals in the child (posix_spawnattr_setsigmask) before exec.
//
// Signals that arrive before start() stay pending and are handed over once
// it runs. A VSignalWaiter is used by one controlling thread; destroying it
// stops its thread (also when that thread destroys it from the function).
class VEXOLIB_EXPORT VSignalWaiter
{
public:
    VSignalWaiter();
    ~VSignalWaiter();
    VSignalWaiter(const VSignalWaiter&) = delete;
    VSignalWaiter& operator=(const VSignalWaiter&) = delete;

    // Blocks `signal` in the calling thread and adds it to the waited set;
    // false for a number that is no signal. Call before start().
    bool block(int signal);
    QList<int> blockedSignals() const { return _signals; }

    // Starts the thread calling `handler(signal)` for each signal of the
    // set. Nothing is started when no signal was blocked. Throws VException
    // when the thread cannot be created.
    void start(std::function<void(int)> handler);
    // Ends the thread and waits for it; the handler is not called again.
    void stop();

    // Shared with the thread, which may outlive this object by a moment.
    struct State;

private:
    std::shared_ptr<State> _state;
    QList<int> _signals;
    VThread* _thread = nullptr;
};
