/*
 * Keeps the one process-wide thread creator: it is built on first use under a mutex, read without
 * the mutex afterwards, and deleted by destroyInstance.
 */
#include "veConcurrencyCreator.h"

#include "veUnixConcurrencyCreator.h"

#include <atomic>
#include <mutex>

namespace {
std::atomic<veConcurrencyCreator*> g_instance{nullptr};
std::mutex g_instanceLock;
}

veConcurrencyCreator& veConcurrencyCreator::instance()
{
    veConcurrencyCreator* creator = g_instance.load(std::memory_order_acquire);
    if (!creator) {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        // Another thread may have built the instance while this one waited for the lock, so the
        // pointer is read again.
        creator = g_instance.load(std::memory_order_relaxed);
        if (!creator) {
            creator = new veUnixConcurrencyCreator();
            g_instance.store(creator, std::memory_order_release);
        }
    }
    return *creator;
}

void veConcurrencyCreator::destroyInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    delete g_instance.exchange(nullptr);
}
