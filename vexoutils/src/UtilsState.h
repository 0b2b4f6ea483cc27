#pragma once

#include "BackgroundThreads.h"
#include "HostControl.h"
#include "RestartMachinery.h"
#include "VDebug.h"

#include <string>

// The utilities extension's process-wide state, written by module start-up
// on the engine's thread before any request and read by the PHP functions.
namespace vexoutils {

// Why the module does nothing in this process.
enum class Inertia {
    None,
    SapiUnsupported, // not a FastCGI php-cgi
    NoManager,       // loaded without the extension manager
    StartupFailed,   // module start-up met an unexpected failure
};

extern VDebug::StreamId logStream;
extern Inertia inertia;
extern std::string ownerDomainText;
// The group of background threads; null when the module is inert.
extern BackgroundThreads* backgroundThreads;
// How the background threads end this process; never freed, as a thread
// left running at shutdown may still use it.
extern HostControl* hostControl;
// The restart and configuration-change protocol; null when it could not
// start.
extern RestartMachinery* restartMachinery;

// The message the PHP functions report while the module is inert.
const char* inertMessage();

} // namespace vexoutils
