/*
 * Wraps an unnamed POSIX semaphore shared by the threads of one process, with waits that resume
 * after a signal interrupts them.
 */
#include "veSemaphore.h"

#include <cerrno>
#include <ctime>

veSemaphore::veSemaphore(unsigned int initialCount)
{
    sem_init(&m_semaphore, 0, initialCount);
}

veSemaphore::~veSemaphore()
{
    sem_destroy(&m_semaphore);
}

void veSemaphore::acquire()
{
    while (sem_wait(&m_semaphore) != 0 && errno == EINTR) {
    }
}

bool veSemaphore::tryAcquire(unsigned int timeoutMs)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    // Keeps tv_nsec below one second, as the wait requires: 700000000 ns plus a 500 ms timeout
    // becomes one more second and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (sem_clockwait(&m_semaphore, CLOCK_MONOTONIC, &deadline) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void veSemaphore::release()
{
    sem_post(&m_semaphore);
}
