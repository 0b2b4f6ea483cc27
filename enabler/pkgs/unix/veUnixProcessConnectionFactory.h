#pragma once

#include "veClock.h"
#include "veProcessConnectionFactory.h"

// Makes veUnixProcessConnection objects, each with a new listening socket.
// Safe from any thread.
class veUnixProcessConnectionFactory : public veProcessConnectionFactory
{
public:
    // The directory of pools that name none: it must exist, owned by the
    // user the PHP processes run as. Empty means /run/vexo-enabler.
    // `clock` (borrowed) times the connections' I/O.
    veUnixProcessConnectionFactory(const QByteArray& defaultIpcDirectory, const veClock& clock);

    veConnectionRef create(bool secure, const QByteArray& ipcDirectory, int listenQueue) override;

    const QByteArray& defaultIpcDirectory() const { return m_defaultIpcDirectory; }

private:
    QByteArray m_defaultIpcDirectory;
    const veClock& m_clock;
};
