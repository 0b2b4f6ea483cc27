#pragma once

#include <QLatin1String>

// Names of the machine-wide objects through which the PHP processes of one
// user restart each other and track configuration changes (see
// VNamedObjects for where they live and how long).
namespace vexoutils::names {

// Event, manual reset: set, it asks every PHP process to end.
inline const QLatin1String restartEvent("_FCGI_RESTART_EVENT_");
// Semaphore: held by every PHP process whose termination thread runs; a
// restart waits until nobody else holds it.
inline const QLatin1String poolSemaphore("ShutdownPoolSemaphore");
// Event, manual reset: exists while a restart is in progress; set when it
// has finished.
inline const QLatin1String shutdownInProgress("_FCGI_SHUTDOWN_IN_PROGRESS_");
// Event held only by the process carrying out a restart, from before the
// shutdown-in-progress event exists until after it is set: its absence
// tells waiters that the restarting process died.
inline const QLatin1String restartInitiator("_FCGI_RESTART_INITIATOR_");
// Event, manual reset: set, the configuration has changed.
inline const QLatin1String configurationChanged("ConfigurationChangedEvent");
// Event: exists while a process that saw the change is alive.
inline const QLatin1String processWithOldConf("ProcessWithOldConf");

} // namespace vexoutils::names
