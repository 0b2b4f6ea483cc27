#pragma once

#include <string>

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

// A descriptor of this process's parent that turns readable when the parent
// ends; -1 when there is none, with the reason in `why`. `parentEnded` is
// set when the parent ended while it was being looked at.
int watchParent(bool* parentEnded, std::string* why);

} // namespace vexoutils
