/*
 * Runs the start and stop protocol of a thread: NotStarted, Running, Stopping, and back to
 * NotStarted after a successful wait. The flag, state, handle and id share m_lock, which is
 * released before the concurrency creator starts or waits for a thread.
 */
#include "veThread.h"

#include <list>

veThread::~veThread()
{
    // A handle still open here belongs to a thread that was never waited
    // for; closing it lets the system reclaim the thread when it ends.
    if (getThreadHandle())
        veConcurrencyCreator::instance().closeThreadHandle(this);
}

bool veThread::start()
{
    {
        std::lock_guard<veCriticalSection> guard(m_lock);
        if (m_state != NotStarted)
            return false;
        // Set before the thread exists, so a second start is refused and the new body finds the
        // stop flag cleared.
        m_state = Running;
        m_stopRequested = false;
    }
    if (!veConcurrencyCreator::instance().startThread(this)) {
        std::lock_guard<veCriticalSection> guard(m_lock);
        m_state = NotStarted;
        return false;
    }
    return true;
}

void veThread::stop()
{
    std::lock_guard<veCriticalSection> guard(m_lock);
    m_stopRequested = true;
    m_state = Stopping;
}

bool veThread::stopThreadAndWait(unsigned int timeoutMs)
{
    if (getState() == NotStarted)
        return true;
    stop();
    veConcurrencyCreator& creator = veConcurrencyCreator::instance();
    // On a time-out the handle stays open and the state stays Stopping: start keeps refusing, and
    // a later call can wait again.
    if (!creator.waitForThreads(std::list<veThread*>{this}, timeoutMs))
        return false;
    // Closed before the state is reset, because from NotStarted on another start may store a new
    // handle.
    creator.closeThreadHandle(this);
    setState(NotStarted);
    return true;
}

bool veThread::isStopRequested() const
{
    std::lock_guard<veCriticalSection> guard(m_lock);
    return m_stopRequested;
}

int veThread::getState() const
{
    std::lock_guard<veCriticalSection> guard(m_lock);
    return m_state;
}

void veThread::setState(int state)
{
    std::lock_guard<veCriticalSection> guard(m_lock);
    m_state = state;
}

uint32_t veThread::getThreadId() const
{
    std::lock_guard<veCriticalSection> guard(m_lock);
    return m_threadId;
}

veThreadHandle veThread::getThreadHandle() const
{
    std::lock_guard<veCriticalSection> guard(m_lock);
    return m_threadHandle;
}

void veThread::setThreadHandle(veThreadHandle handle, uint32_t threadId)
{
    std::lock_guard<veCriticalSection> guard(m_lock);
    m_threadHandle = handle;
    m_threadId = threadId;
}
