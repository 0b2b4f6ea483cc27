#pragma once

#include "VSemaphore.h"

// A machine-wide semaphore of one unit: a lock across processes that a dying
// holder cannot keep.
class VEXOLIB_EXPORT VOneLockSemaphore : public VSemaphore
{
public:
    explicit VOneLockSemaphore(const QString& name) : VSemaphore(1, name) {}
};
