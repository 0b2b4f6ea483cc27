#pragma once

#include "VexoLibExport.h"

#include <QString>

class VSemaphore;

// Tells whether another holder of the same name runs on this machine, with a
// machine-wide one-unit semaphore named after the checker. The mark set by
// markAsRunning() lasts until markAsNotRunning(), or until the marking
// process ends, however it ends. Used by one thread at a time.
class VEXOLIB_EXPORT VSingleInstanceChecker
{
public:
    // Throws VException for a name that is not a valid semaphore name.
    explicit VSingleInstanceChecker(const QString& name);
    VSingleInstanceChecker(const VSingleInstanceChecker&) = delete;
    VSingleInstanceChecker& operator=(const VSingleInstanceChecker&) = delete;
    ~VSingleInstanceChecker();

    // True when the mark was free and is now taken by this process.
    bool markAsRunning();
    // True when the mark is taken, by this or another process.
    bool isAnotherRunning();
    bool markAsNotRunning();

private:
    bool usable();

    QString _name;
    VSemaphore* _semaphore;
};
