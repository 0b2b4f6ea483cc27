#pragma once

#include "veProcessDescriptor.h"

#include <memory>
#include <mutex>

#include "veProcessConnection.h"

// A started (or to be started) child process. The handle is a pidfd, owned
// and closed on destruction. The exit status can be collected only once;
// the process keeps it for every later question, from any thread.
class veProcess
{
public:
    // The exit code of a process that still runs.
    static constexpr int StillActive = 259;
    // The exit code of a process whose status somebody else collected.
    static constexpr int UnknownExitCode = -1;

    explicit veProcess(std::unique_ptr<veProcessDescriptor> descriptor);
    virtual ~veProcess();
    veProcess(const veProcess&) = delete;
    veProcess& operator=(const veProcess&) = delete;

    int pid() const { return m_pid; }
    void setPid(int pid) { m_pid = pid; }
    int handle() const { return m_handle; }
    // Takes ownership of `handle`, closing the one held before; a new
    // process's status is not collected yet.
    void setHandle(int handle);
    // Sends a signal through the handle; true when sent or when the process
    // has already ended.
    bool sendSignal(int signal);
    veProcessDescriptor* descriptor() const { return m_descriptor.get(); }

    // The collected exit code, or StillActive while the process runs. Looks
    // without waiting; collects the status when the process has ended.
    int collectExitCode();
    // Waits for the end of the process and collects its status.
    int waitForExitCode();

private:
    int collect(bool wait);

    std::unique_ptr<veProcessDescriptor> m_descriptor;
    int m_handle = -1;
    int m_pid = -1;
    std::mutex m_statusLock;
    bool m_collected = false;
    int m_exitCode = StillActive;
};

// A PHP FastCGI process and the connection on which it takes requests.
//
// The connection is given at construction and never changes, so any thread
// that may use the process may read it without a lock. It is shared with
// the pool's free queue, the request that holds it and the launcher, and
// lives on after the process while one of them still holds it. Who owns
// the process itself is told where it is kept (the launcher while it
// starts, then its pool).
class vePHPProcess : public veProcess
{
public:
    vePHPProcess(const QByteArray& executablePath, const veEnvironmentList* environment,
                 const QByteArray& workingDirectory, bool impersonation, veConnectionRef connection = nullptr);

    const veConnectionRef& connection() const { return m_connection; }

    // Start-up through the process creator.
    bool start(veProcessConnection* connection);
    bool isRunning();
    bool requestShutdown();
    int exitCode();

    // True when the process answered the readiness probe while starting.
    bool wasReady() const { return m_ready; }
    void setReady(bool ready) { m_ready = ready; }

private:
    const veConnectionRef m_connection;
    bool m_ready = false;
};
