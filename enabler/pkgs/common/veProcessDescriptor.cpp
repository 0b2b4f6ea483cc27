/*
 * Closes the held shutdown handle when another replaces it; setting the same one keeps it open.
 */
#include "veProcessDescriptor.h"

#include <unistd.h>

veProcessDescriptor::~veProcessDescriptor()
{
    setShutdownEvent(-1);
}

void veProcessDescriptor::setShutdownEvent(int handle)
{
    if (m_shutdownEvent >= 0 && m_shutdownEvent != handle)
        ::close(m_shutdownEvent);
    m_shutdownEvent = handle;
}
