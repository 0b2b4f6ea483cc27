#pragma once

#include "VexoLibExport.h"

#include <QByteArray>

// Sends state changes ("READY=1", "STATUS=text", "STOPPING=1", one
// assignment a line) to the service manager that started this process: one
// datagram to the AF_UNIX socket named by $NOTIFY_SOCKET, an abstract socket
// when the name begins with '@'.
//
// Thread-safe once constructed: every notify() uses a socket of its own.
class VEXOLIB_EXPORT VSystemdNotifier
{
public:
    // Reads $NOTIFY_SOCKET; read it on the main thread before other threads
    // exist (the environment is not thread-safe).
    static VSystemdNotifier fromEnvironment();
    explicit VSystemdNotifier(const QByteArray& socketName);

    // True when a socket was named: this process was started by a service
    // manager that listens for notifications.
    bool isActive() const { return !_socketName.isEmpty(); }
    const QByteArray& socketName() const { return _socketName; }

    // Sends `state` as one datagram. Answers 0 when sent or when no socket
    // is named, otherwise the error number (EINVAL for a name that is
    // neither an absolute path nor '@' followed by a name, or too long).
    int notify(const QByteArray& state) const;

private:
    QByteArray _socketName;
};
