#pragma once

// The FastCGI connections of a php-cgi that serves the listening socket on
// descriptor 0: the sockets it accepted from it.
namespace vexoutils {

// Shuts the receiving side of every accepted FastCGI connection, so that a
// web server that keeps the connection open fails to send another request
// on it (and sends it elsewhere) instead of sending one that this process,
// about to end, would never read. The current request's answer still goes
// out. Answers how many connections it shut. Async-signal-safe.
int refuseFurtherRequests();

} // namespace vexoutils
