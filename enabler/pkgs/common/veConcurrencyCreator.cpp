/*
 * Keeps the process's one thread creator in an atomic pointer, which instance reads without the
 * lock while install and destroyInstance change it under the mutex. A reference from instance must
 * not be used after destroyInstance.
 */
#include "veConcurrencyCreator.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {
std::atomic<veConcurrencyCreator*> g_instance{nullptr};
std::mutex g_instanceLock;
}

veConcurrencyCreator& veConcurrencyCreator::instance()
{
    veConcurrencyCreator* creator = g_instance.load(std::memory_order_acquire);
    if (!creator) {
        std::fputs("No thread creator is installed: the platform toolkit must be installed before a thread starts.\n",
                   stderr);
        std::abort();
    }
    return *creator;
}

void veConcurrencyCreator::install(veConcurrencyCreator* creator)
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    veConcurrencyCreator* expected = nullptr;
    // The exchange succeeds only from null. Otherwise the newcomer is deleted, so callers must not
    // use their pointer after install.
    if (!g_instance.compare_exchange_strong(expected, creator, std::memory_order_acq_rel))
        delete creator;
}

void veConcurrencyCreator::destroyInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    delete g_instance.exchange(nullptr);
}
