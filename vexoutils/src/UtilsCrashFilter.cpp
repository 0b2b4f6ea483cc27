/*
 * Turns the two switches into crash handler settings, with the report form and tag fixed here, and
 * installs them once filled.
 */
#include "UtilsCrashFilter.h"

#include "VCrashHandler.h"

namespace vexoutils {

void installCrashFilter(bool writeDumps, bool breakIntoDebugger)
{
    VCrashHandler::Settings settings;
    settings.writeDump = writeDumps;
    settings.breakIntoDebugger = breakIntoDebugger;
    settings.report = VCrashHandler::Report::ProcessLine;
    settings.reportTag = "Vexo Utils";
    VCrashHandler::install(settings);
}

} // namespace vexoutils
