#pragma once

#include "VPrintable.h"
#include "VexoLibExport.h"

#include <atomic>
#include <pthread.h>

// A recursive lock within one process: the owning thread may lock it again
// and must unlock it as often. Unlocking more often than locking, or from a
// thread that does not own it, ends the process with an assertion report.
// Satisfies BasicLockable, so std::lock_guard<VMutex> works.
class VEXOLIB_EXPORT VMutex : public VPrintable
{
public:
    VMutex();
    // Builds a new, unlocked mutex: nothing of `other` is copied.
    VMutex(const VMutex& other);
    VMutex& operator=(const VMutex&) = delete;
    ~VMutex() override;

    void lock();
    void unlock();

    // "instance of VMutex: lockCounter <n>"
    QString toString() const override;

    // Kept for callers of the interface; the destructor does not consult it.
    static void setIgnoreErrorsInDtor(bool ignore);

private:
    pthread_mutex_t _mutex;
    std::atomic<int> _lockCounter{0};
    std::atomic<pthread_t> _owner{0};
};
