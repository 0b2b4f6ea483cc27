/*
 * Compares the interface name exactly, case included, and requires the listening flag as well.
 */
#include "SapiRule.h"

namespace vexoutils {

bool sapiSupported(std::string_view sapiName, bool stdinListens)
{
    return sapiName == "cgi-fcgi" && stdinListens;
}

} // namespace vexoutils
