/*
 * Keeps a critical section locked for the locker's own lifetime; given null, it locks nothing and
 * logs an error at both ends.
 */
#include "veCriticalSectionLocker.h"

#include "veLoggerService.h"

veCriticalSectionLocker::veCriticalSectionLocker(veCriticalSection* section)
    : m_section(section)
{
    if (m_section)
        m_section->lock();
    else
        VE_LOG(VE_LOG_ERROR, "Could not lock critical section");
}

veCriticalSectionLocker::~veCriticalSectionLocker()
{
    if (m_section) {
        m_section->unlock();
        m_section = nullptr;
    } else {
        VE_LOG(VE_LOG_ERROR, "Could not unlock critical section.");
    }
}
