/*
 * Holds the one process-wide control in an atomic pointer: the release store that installs it
 * pairs with the acquire loads, so a thread that sees the pointer also sees the object built
 * before it was stored.
 */
#include "veProcessControl.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<veProcessControl*> g_installed{nullptr};
}

veProcessControl& veProcessControl::installed()
{
    veProcessControl* control = g_installed.load(std::memory_order_acquire);
    if (!control) {
        std::fputs("No process creator is installed: the platform toolkit must be installed before a process "
                   "starts.\n",
                   stderr);
        std::abort();
    }
    return *control;
}

veProcessControl* veProcessControl::current()
{
    return g_installed.load(std::memory_order_acquire);
}

void veProcessControl::setInstalled(veProcessControl* control)
{
    g_installed.store(control, std::memory_order_release);
}
