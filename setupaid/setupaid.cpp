// The library's exported C functions. Each one catches every exception and
// answers a plain result, since its callers are not C++.

#include "setupaid.h"

#include "LocalAccounts.h"
#include "Md5Text.h"
#include "TcpPortTable.h"
#include "ThreadRandom.h"

extern "C" {

SETUPAID_EXPORT int IsPortAvailable(int port)
{
    try {
        if (port < 1 || port > 65535)
            return -1;
        switch (setupaid::TcpPortTable::lookup(static_cast<std::uint16_t>(port))) {
        case setupaid::PortUse::Free: return 1;
        case setupaid::PortUse::InUse: return 0;
        case setupaid::PortUse::Unknown: return -1;
        }
    } catch (...) {
    }
    return -1;
}

SETUPAID_EXPORT int AddLocalUser(const char* name, const char* password)
{
    try {
        return setupaid::LocalAccounts().add(name, password);
    } catch (...) {
        return -1;
    }
}

SETUPAID_EXPORT int DelLocalUser(const char* name)
{
    try {
        return setupaid::LocalAccounts().remove(name);
    } catch (...) {
        return -1;
    }
}

SETUPAID_EXPORT int CalcMD5(const char* text, char* out)
{
    try {
        return setupaid::md5Text(text, out) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

SETUPAID_EXPORT int VRand(void)
{
    return setupaid::ThreadRandom::next();
}

} // extern "C"
