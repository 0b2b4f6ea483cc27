#pragma once

#include "veConcurrencyCreator.h"

// POSIX threads. New threads start with every asynchronous signal blocked,
// so signals meant for the server (and inherited by the PHP processes these
// threads spawn, which reset their mask) reach the server's own threads.
// A handle closed before its thread ended detaches the thread.
class veUnixConcurrencyCreator : public veConcurrencyCreator
{
public:
    bool createThread(veThread* thread, veThreadHandle& handle, uint32_t& threadId) override;
    bool startThread(veThread* thread) override;
    bool waitForThreads(const std::list<veThreadHandle>& handles, unsigned int timeoutMs) override;
    bool waitForThreads(const std::list<veThread*>& threads, unsigned int timeoutMs) override;
    void closeHandles(std::list<veThreadHandle>& handles) override;
    void closeThreadHandle(veThread* thread) override;

    static void closeHandle(veThreadHandle handle);
};
