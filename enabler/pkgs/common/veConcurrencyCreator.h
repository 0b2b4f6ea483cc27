#pragma once

#include <cstdint>
#include <list>

class veThread;

// Opaque handle of a system thread, owned by whoever holds it until it is
// passed to closeHandles or closeThreadHandle.
struct veThreadHandleData;
using veThreadHandle = veThreadHandleData*;

// Creates system threads and waits for them. One process-wide instance,
// installed by the platform before the first thread starts; `destroyInstance`
// is called at child exit once every thread has ended. All operations are
// thread-safe.
class veConcurrencyCreator
{
public:
    // Waits without limit.
    static constexpr unsigned int Infinite = 0xFFFFFFFFu;

    virtual ~veConcurrencyCreator() = default;

    // Creates a thread that runs thread->run(); fills handle and id.
    virtual bool createThread(veThread* thread, veThreadHandle& handle, uint32_t& threadId) = 0;
    // createThread storing into the thread's own handle and id.
    virtual bool startThread(veThread* thread) = 0;
    // Waits until every thread has ended or the time-out has passed; true
    // only when all have ended. An empty list succeeds at once.
    virtual bool waitForThreads(const std::list<veThreadHandle>& handles, unsigned int timeoutMs) = 0;
    virtual bool waitForThreads(const std::list<veThread*>& threads, unsigned int timeoutMs) = 0;
    // Closes each handle, then empties the list.
    virtual void closeHandles(std::list<veThreadHandle>& handles) = 0;
    // Closes the thread's handle and clears it in the thread.
    virtual void closeThreadHandle(veThread* thread) = 0;

    // The installed instance; aborts, saying so, when none is.
    static veConcurrencyCreator& instance();
    // Takes ownership; an instance installed before stays and `creator` is
    // destroyed.
    static void install(veConcurrencyCreator* creator);
    static void destroyInstance();
};
