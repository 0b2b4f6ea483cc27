#pragma once

// A process that a script forks (pcntl_fork) while its php-cgi serves a
// FastCGI request shares the php-cgi's listening socket (descriptor 0) and
// the connections it accepted. Left so, the child finishes the request on
// the shared connection when its script ends, where the web server takes
// that answer for the one of a later request, and then accepts requests of
// its own. The guard's fork handler gives such a child /dev/null in place of
// each of those sockets: its script runs on and its output goes nowhere,
// the host's next accept fails and the child ends. Processes the host forks
// outside requests (php-cgi's own serving children) keep their sockets.
namespace vexoutils {

// Registers the fork handler, once per process. Answers whether it is
// registered.
bool installScriptForkGuard();

// Set by the engine's thread while it serves a request.
void setServingRequest(bool serving);

// Replaces, in the calling process, the listening Unix-domain socket on
// descriptor 0 and every connection accepted from it by /dev/null (by the
// read end of an empty pipe when /dev/null cannot be opened). Makes system
// calls only and takes no lock, so that it may run in the child of a fork.
// Answers how many descriptors it replaced; 0 when descriptor 0 is not such
// a socket, -1 when no replacement could be opened.
int detachFromFastCgiSockets();

} // namespace vexoutils
