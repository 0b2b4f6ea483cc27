#include "UtilsState.h"

namespace vexoutils {

VDebug::StreamId logStream = VDebug::STDERR;
Inertia inertia = Inertia::None;
std::string ownerDomainText;
BackgroundThreads* backgroundThreads = nullptr;

const char* inertMessage()
{
    return inertia == Inertia::NoManager ? "VexoUtils: Vexo Extension Manager not loaded"
                                         : "VexoUtils: SAPI not supported";
}

} // namespace vexoutils
