#pragma once

#include <string>

#include <sys/types.h>

// The web server's shutdown event as a PHP process inherits it: the read end
// of a pipe whose descriptor number the environment variable
// _FCGI_SHUTDOWN_EVENT_ gives. It turns readable when the server closes the
// write end, and stays readable.
namespace vexoutils {

inline constexpr const char* shutdownEventVariable = "_FCGI_SHUTDOWN_EVENT_";

// The descriptor `value` names when it is a decimal number of an open
// descriptor that is the read end of a pipe; the descriptor is then marked
// close-on-exec so that programs the script starts do not keep it. -1
// otherwise (also for a null `value`), with the reason in `why`.
int adoptShutdownEvent(const char* value, std::string* why);

// How this process watches its parent.
struct ParentWatch
{
    // Turns readable when the parent ends; -1 when there is none.
    int descriptor = -1;
    // The parent process; 0 or 1 when the process has none of its own.
    pid_t parent = 0;
    // The parent ended while it was being looked at.
    bool parentEnded = false;
    // Set when the parent could not be watched: the errno of the failed call.
    int error = 0;
};

// Watches the parent of this process.
ParentWatch watchParent();

} // namespace vexoutils
