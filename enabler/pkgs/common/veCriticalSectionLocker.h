#pragma once

#include "veCriticalSection.h"

// Holds a critical section for the lifetime of the locker. A locker built
// without a section logs an error instead of locking; because it logs, it
// has a header of its own above the logger, whose locks are plain critical
// sections.
class veCriticalSectionLocker
{
public:
    explicit veCriticalSectionLocker(veCriticalSection* section);
    ~veCriticalSectionLocker();
    veCriticalSectionLocker(const veCriticalSectionLocker&) = delete;
    veCriticalSectionLocker& operator=(const veCriticalSectionLocker&) = delete;

private:
    veCriticalSection* m_section;
};
