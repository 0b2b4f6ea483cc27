#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

// The threads the extension runs beside the engine's requests. Every thread
// starts with all signals blocked (the engine's signals belong to its own
// thread) and gets the group's stop descriptor, an eventfd that turns
// readable once the group is asked to stop: a body includes it in each of
// its waits and returns when it fires.
//
// stopAndJoin() waits a bounded time. A thread still running then is left
// to itself: its state is kept alive by the thread, the stop descriptor is
// never closed, and the library holding `libraryAddress` is pinned in memory
// (RTLD_NODELETE), so the thread never runs code the engine has unloaded.
//
// A host that forks after start-up (php-cgi serving with several children)
// leaves the threads with the parent: in a child, stopAndJoin() waits for
// nothing and answers false.
//
// Used by one controlling thread, the engine's.
class BackgroundThreads
{
public:
    using Body = std::function<void(int stopDescriptor)>;

    // Throws VException when the stop descriptor cannot be created.
    explicit BackgroundThreads(const void* libraryAddress);
    // Stops and joins within 2000 ms, as stopAndJoin() does.
    ~BackgroundThreads();
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;

    // Throws VException when the thread cannot be created, or after
    // stopAndJoin().
    void start(const char* name, Body body);

    // Signals the stop descriptor and waits for every thread, at most
    // `timeoutMs` in all. Answers whether all of them ended; those that did
    // not are abandoned as described above.
    bool stopAndJoin(int timeoutMs);

    int stopDescriptor() const { return _stopDescriptor; }
    std::size_t threadCount() const { return _threads.size(); }
    // False in a process forked from the one that started the threads.
    bool threadsAreHere() const;
    bool libraryPinned() const { return _pinned; }

    // Keeps the shared object containing `address` mapped until the process
    // ends. Answers whether it could.
    static bool pinLibrary(const void* address);

private:
    struct Thread;

    const void* _libraryAddress;
    int _stopDescriptor = -1;
    bool _stopped = false;
    bool _allEnded = true;
    bool _pinned = false;
    int _creatorPid;
    std::vector<std::shared_ptr<Thread>> _threads;
};
