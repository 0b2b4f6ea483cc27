#pragma once

#include <string>

#include <sys/stat.h>

namespace vexoutils {

// A descriptor the web server hands a PHP process by number, in an
// environment variable: `value` must be the decimal number of an open
// descriptor above the standard ones (0 to 2 are the FastCGI socket and the
// standard streams). Answers the descriptor with its `status`, or -1 (also
// for a null `value`) with the reason in `why`, which names the value.
int inheritedDescriptor(const char* value, struct stat* status, std::string* why);

// Marks the descriptor close-on-exec, so that programs the script starts do
// not keep it; false with the reason in `why`.
bool keepFromPrograms(int fd, std::string* why);

} // namespace vexoutils
