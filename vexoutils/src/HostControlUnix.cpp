#include "HostControl.h"

#include "VDebug.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vexoutils {

UnixHostControl::UnixHostControl(VDebug::StreamId logStream, bool (*markEndAfterRequest)())
    : _logStream(logStream)
    , _markEndAfterRequest(markEndAfterRequest)
    , _pid(::getpid())
    , _engineThread(static_cast<int>(::syscall(SYS_gettid)))
{
}

void UnixHostControl::exitNow()
{
    ::_exit(0);
}

void UnixHostControl::askToEnd()
{
    // Only the engine's thread leaves SIGTERM unblocked; the process's
    // other threads (ours among them) block it.
    ::syscall(SYS_tgkill, _pid, _engineThread, SIGTERM);
}

void UnixHostControl::endAfterRequest()
{
    if (_markEndAfterRequest())
        askToEnd();
}

void UnixHostControl::endGracefully()
{
    using GracefulShutdown = void (*)();
    auto graceful = reinterpret_cast<GracefulShutdown>(::dlsym(RTLD_DEFAULT, "php_graceful_shutdown"));
    if (graceful) {
        vDebug3(_logStream) << "Adjusting the max requests in process" << static_cast<long>(_pid) << flush;
        graceful();
        return;
    }
    // Stock php-cgi has no such entry. The request that asked for the
    // restart is still running; its answer goes out, then the process ends.
    vDebug1(_logStream) << "Unable to locate fcgi shutdown function; process" << static_cast<long>(_pid)
                        << "ends after its current request" << flush;
    endAfterRequest();
}

} // namespace vexoutils
