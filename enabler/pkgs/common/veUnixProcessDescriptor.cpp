/*
 * Keeps at most one shutdown descriptor open, and closes it on replacement and on destruction.
 */
#include "veUnixProcessDescriptor.h"

#include <unistd.h>

veUnixProcessDescriptor::~veUnixProcessDescriptor()
{
    setShutdownEvent(-1);
}

void veUnixProcessDescriptor::setShutdownEvent(int handle)
{
    // Passing the descriptor already held must not close it, as it stays in use.
    if (m_shutdownEvent >= 0 && m_shutdownEvent != handle)
        ::close(m_shutdownEvent);
    m_shutdownEvent = handle;
}
