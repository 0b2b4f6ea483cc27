#pragma once

#include "veProcessConnection.h"

#include "veClock.h"

#include <atomic>

// A connection over a Unix-domain stream socket.
//
// The binding is a listening socket at
//   <ipc directory>/<server pid>/vexo_enabler_conn.<n>
// (directory 0700, socket 0600, `n` counting up within the server process).
// The PHP process inherits it as its standard input and accepts FastCGI
// connections on it; the enabler closes its own copy once the process has
// started (closeBindingHandle). Destroying the connection closes what is
// still open and removes the socket file it created.
//
// There is no impersonation on this platform: `secure` is only kept.
class veUnixProcessConnection : public veProcessConnection
{
public:
    static constexpr unsigned int DefaultBusyWaitMs = 5000;
    static constexpr int MaxConnectAttempts = 100;
    static constexpr const char* SocketBaseName = "vexo_enabler_conn.";

    // `clock` (borrowed) times reads and writes.
    veUnixProcessConnection(bool secure, const QByteArray& ipcDirectory, int listenQueue,
                            const veClock& clock = veSystemClock::shared());
    ~veUnixProcessConnection() override;

    // Makes a connection: to the existing socket `name`, or, when `name` is
    // empty, with a new binding. Null when the binding cannot be made.
    static veUnixProcessConnection* create(bool secure, const QByteArray& name, const QByteArray& ipcDirectory,
                                           int listenQueue, const veClock& clock = veSystemClock::shared());

    bool createBinding() override;
    void write(const char* bytes, size_t length, size_t& written, unsigned int timeoutMs) override;
    void read(char* buffer, size_t length, unsigned int timeoutMs) override;
    size_t readSome(char* buffer, size_t capacity, unsigned int timeoutMs) override;
    size_t readAvailable(char* buffer, size_t capacity) override;
    bool connect() override;
    bool disconnect() override;
    bool isConnected() override { return m_connected; }
    void markBad() override { m_bad.store(true); }
    bool isBad() override { return m_bad.load(); }
    bool isSecure() override { return m_secure; }

    void closeBindingHandle() override;
    // How long `connect` waits while the listen queue is full.
    void setBusyWaitMs(unsigned int ms) { m_busyWaitMs = ms; }

private:
    // Records (and logs at Debug) why the socket could not be connected.
    void failConnect(int error);
    // One receive: the bytes that arrived, 0 when none have. Throws when the
    // process closed its end (`received` and `wanted` go into the message)
    // or on an error.
    size_t receive(char* buffer, size_t capacity, size_t received, size_t wanted);
    // Waits until bytes arrive; throws on time-out or error.
    // `deadline`: monotonic milliseconds of the connection's clock.
    void waitReadable(int64_t deadline);
    // The poll time-out until `deadline`, 0 once it has passed.
    int pollMs(int64_t deadline) const;
    const veClock& m_clock;
    bool m_secure;
    QByteArray m_ipcDirectory;
    int m_listenQueue;
    bool m_connected = false;
    bool m_ownsSocketFile = false;
    std::atomic<bool> m_bad{false};
    unsigned int m_busyWaitMs = DefaultBusyWaitMs;
};
