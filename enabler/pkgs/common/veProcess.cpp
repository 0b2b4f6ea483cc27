/*
 * Tracks a child process through its pidfd and keeps its exit status, which the kernel gives out
 * only once. The first wait that obtains it stores the code under m_statusLock, and later
 * questions are answered from there. The vePHPProcess calls go through the installed
 * veProcessControl instead, which receives the process object itself.
 */
#include "veProcess.h"

#include "veProcessControl.h"

#include <cerrno>

#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

veProcess::veProcess(std::unique_ptr<veProcessDescriptor> descriptor) : m_descriptor(std::move(descriptor)) {}

veProcess::~veProcess()
{
    setHandle(-1);
}

void veProcess::setHandle(int handle)
{
    std::lock_guard<std::mutex> guard(m_statusLock);
    if (m_handle >= 0 && m_handle != handle)
        ::close(m_handle);
    // Only a different, valid handle resets the status. Setting -1 closes the pidfd but keeps a
    // code already collected, so it can still be asked for.
    if (handle >= 0 && handle != m_handle) {
        m_collected = false;
        m_exitCode = StillActive;
    }
    m_handle = handle;
}

bool veProcess::sendSignal(int signal)
{
    std::lock_guard<std::mutex> guard(m_statusLock);
    if (m_collected || m_handle < 0)
        return true;
    // ESRCH means the process has already ended, which counts as success.
    return ::pidfd_send_signal(m_handle, signal, nullptr, 0) == 0 || errno == ESRCH;
}

int veProcess::collectExitCode()
{
    return collect(false);
}

int veProcess::waitForExitCode()
{
    return collect(true);
}

int veProcess::collect(bool wait)
{
    std::lock_guard<std::mutex> guard(m_statusLock);
    if (m_collected)
        return m_exitCode;
    if (m_handle < 0)
        return UnknownExitCode; // never started
    // Zeroed because waitid with WNOHANG succeeds even when the child still runs; si_pid then
    // stays 0, which tells the two cases apart below.
    siginfo_t info{};
    int result;
    do {
        result = ::waitid(P_PIDFD, static_cast<id_t>(m_handle), &info, WEXITED | (wait ? 0 : WNOHANG));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // ECHILD: another part of the server collected the status first.
        m_collected = true;
        m_exitCode = UnknownExitCode;
        return m_exitCode;
    }
    if (info.si_pid == 0)
        return m_exitCode; // still running
    m_collected = true;
    // An exit with status 3 gives 3; death by signal 9 gives 128 + 9 = 137, as shells report it.
    m_exitCode = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return m_exitCode;
}

vePHPProcess::vePHPProcess(const QByteArray& executablePath, const veEnvironmentList* environment,
                           const QByteArray& workingDirectory, bool impersonation, veConnectionRef connection)
    : veProcess(std::make_unique<veProcessDescriptor>(executablePath, environment, workingDirectory, impersonation)),
      m_connection(std::move(connection))
{
}

bool vePHPProcess::start(veProcessConnection* connection)
{
    return veProcessControl::installed().createProcess(this, connection);
}

bool vePHPProcess::isRunning()
{
    return veProcessControl::installed().isRunning(this);
}

bool vePHPProcess::requestShutdown()
{
    return veProcessControl::installed().requestShutdown(this);
}

int vePHPProcess::exitCode()
{
    return veProcessControl::installed().exitCode(this);
}
