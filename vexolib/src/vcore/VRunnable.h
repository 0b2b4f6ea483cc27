#pragma once

#include "VexoLibExport.h"

// The body of a VThread built with a runnable. Not owned by the thread.
class VEXOLIB_EXPORT VRunnable
{
public:
    virtual void run() = 0;
    virtual ~VRunnable();
};
