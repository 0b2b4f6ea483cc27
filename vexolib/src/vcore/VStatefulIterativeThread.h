#pragma once

#include "VThread.h"
#include "VexoLibExport.h"

#include <atomic>

class VException;

// A thread that calls preProcess(), then iterate() until stop() is called,
// then postProcess().
//
// A VException from any of them goes to handleError(), whose default throws
// it again: the thread then ends with an ERROR line on standard error and
// the state stays RUNNING; the process goes on. stop() only sets a flag: the
// current step finishes first. A subclass must call stop() and join() in its
// own destructor, before its members go away.
class VEXOLIB_EXPORT VStatefulIterativeThread : public VThread
{
public:
    enum thread_state_t { NOT_STARTED = 0, RUNNING = 1, FINISHED = 2 };

    explicit VStatefulIterativeThread(const char* name);
    // Stops and joins the thread if its subclass did not.
    ~VStatefulIterativeThread() override;

    void run() override;

    // Thread-safe.
    void stop();
    bool isStopping() const;
    thread_state_t getState() const;

protected:
    virtual void iterate() = 0;
    virtual void preProcess();
    virtual void postProcess();
    virtual void handleError(const VException& e);

private:
    std::atomic<bool> _stopping{false};
    std::atomic<thread_state_t> _state{NOT_STARTED};
};
