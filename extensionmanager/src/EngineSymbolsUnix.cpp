#include "EngineSymbols.h"

#include <cstdio>
#include <dlfcn.h>
#include <syslog.h>

namespace vem {

SymbolLookup processSymbolLookup()
{
    return [](const char* name) { return dlsym(RTLD_DEFAULT, name); };
}

void reportToUser(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    // LOG_PID only: openlog's identity would stay with the host program.
    syslog(LOG_USER | LOG_ERR, "%s", line.c_str());
}

} // namespace vem
