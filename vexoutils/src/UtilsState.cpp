/*
 * Defines the module's shared state, which starts out not inert, logging to standard error and
 * with null pointers.
 */
#include "UtilsState.h"

namespace vexoutils {

VDebug::StreamId logStream = VDebug::STDERR;
Inertia inertia = Inertia::None;
std::string ownerDomainText;
BackgroundThreads* backgroundThreads = nullptr;
HostControl* hostControl = nullptr;
RestartMachinery* restartMachinery = nullptr;

const char* inertMessage()
{
    switch (inertia) {
    case Inertia::NoManager:
        return "VexoUtils: Vexo Extension Manager not loaded";
    case Inertia::StartupFailed:
        return "VexoUtils: module start-up failed";
    // Inertia::None lands here too, so callers test inertia before asking.
    default:
        return "VexoUtils: SAPI not supported";
    }
}

} // namespace vexoutils
