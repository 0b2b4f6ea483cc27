#pragma once

#include <string_view>

// Which PHP server interfaces the utilities extension serves. Its threads
// and named objects belong to long-lived FastCGI processes; elsewhere the
// module stays registered but inert.
namespace vexoutils {

// A "cgi-fcgi" process that serves FastCGI, that is whose standard input
// is a listening socket. php-cgi run as a plain CGI or from a terminal has
// the same name and is not supported; neither is any other interface (the
// Apache module's processes fork after start-up, which loses the threads).
bool sapiSupported(std::string_view sapiName, bool stdinIsListeningSocket);

// Whether descriptor 0 of this process is a listening socket.
bool stdinIsListeningSocket();

} // namespace vexoutils
