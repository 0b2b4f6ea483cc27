#pragma once

#include "VexoLibExport.h"

#include <QString>

class VSemaphoreImpl;

// A machine-wide counting semaphore with a checked name, as used by the
// reader/writer lockers and the single-instance checker. See VSemaphoreImpl
// for lifetime and thread safety.
class VEXOLIB_EXPORT VSemaphore
{
public:
    // Throws VException unless `name` consists of [0-9a-zA-Z_.-] only.
    VSemaphore(unsigned int count, const QString& name);
    VSemaphore(const VSemaphore&) = delete;
    VSemaphore& operator=(const VSemaphore&) = delete;
    virtual ~VSemaphore();

    bool acquire(unsigned int n = 1);
    bool tryAcquire(unsigned int n = 1);
    bool release(unsigned int n = 1);
    bool isOk() const;
    unsigned int getMaxCount() const;
    int getCurrentCount() const;
    QString errorString() const;
    QString getName() const { return _name; }

private:
    VSemaphoreImpl* _impl;
    QString _name;
};
