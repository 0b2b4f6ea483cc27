/*
 * Implements the step loop that runs on the new thread. Other threads reach it through two
 * atomics, the stop flag and the state. The flag is tested between steps, and FINISHED is set only
 * after postProcess() returns normally.
 */
#include "VStatefulIterativeThread.h"

#include "VException.h"

VStatefulIterativeThread::VStatefulIterativeThread(const char* name)
    : VThread(name)
{
}

VStatefulIterativeThread::~VStatefulIterativeThread()
{
    // Must precede join(), which would otherwise wait for a loop nobody ends.
    stop();
    try {
        join();
    } catch (const VException&) {
        // Destroyed by its own thread: nothing to wait for.
    }
}

void VStatefulIterativeThread::run()
{
    _state.store(RUNNING);
    try {
        preProcess();
        // If stop() came before the start, no step runs, but preProcess() and postProcess() still
        // do.
        while (!_stopping.load())
            iterate();
        postProcess();
        _state.store(FINISHED);
    } catch (const VException& e) {
        handleError(e);
    }
}

void VStatefulIterativeThread::stop()
{
    _stopping.store(true);
}

bool VStatefulIterativeThread::isStopping() const
{
    return _stopping.load();
}

VStatefulIterativeThread::thread_state_t VStatefulIterativeThread::getState() const
{
    return _state.load();
}

void VStatefulIterativeThread::preProcess()
{
}

void VStatefulIterativeThread::postProcess()
{
}

void VStatefulIterativeThread::handleError(const VException& e)
{
    throw VException(e);
}
