/*
 * Makes connections with a new listening socket each, in the directory the caller names or, if
 * that is empty, in the default fixed at construction.
 */
#include "veUnixProcessConnectionFactory.h"

#include "veUnixProcessConnection.h"

veUnixProcessConnectionFactory::veUnixProcessConnectionFactory(const QByteArray& defaultIpcDirectory,
                                                               const veClock& clock)
    : m_defaultIpcDirectory(defaultIpcDirectory.isEmpty() ? QByteArray("/run/vexo-enabler") : defaultIpcDirectory),
      m_clock(clock)
{
}

veConnectionRef veUnixProcessConnectionFactory::create(bool secure, const QByteArray& ipcDirectory, int listenQueue)
{
    // The empty name is what makes create bind a socket; a failed binding yields a null pointer
    // here.
    return veConnectionRef(veUnixProcessConnection::create(
        secure, QByteArray(), ipcDirectory.isEmpty() ? m_defaultIpcDirectory : ipcDirectory, listenQueue, m_clock));
}
