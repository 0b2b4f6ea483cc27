#pragma once

// Names of the machine-wide objects through which the PHP processes of one
// user restart each other and track configuration changes (see
// VNamedObjects for where they live and how long).
namespace vexoutils::names {

// Event, manual reset: set, it asks every PHP process to end.
inline constexpr const char* restartEvent = "_FCGI_RESTART_EVENT_";
// Semaphore: held by every PHP process whose termination thread runs; a
// restart waits until nobody else holds it.
inline constexpr const char* poolSemaphore = "ShutdownPoolSemaphore";
// Event, manual reset: exists while a restart is in progress; set when it
// has finished.
inline constexpr const char* shutdownInProgress = "_FCGI_SHUTDOWN_IN_PROGRESS_";
// Event held only by the process carrying out a restart, from before the
// shutdown-in-progress event exists until after it is set: its absence
// tells waiters that the restarting process died.
inline constexpr const char* restartInitiator = "_FCGI_RESTART_INITIATOR_";
// Event, manual reset: set, the configuration has changed.
inline constexpr const char* configurationChanged = "ConfigurationChangedEvent";
// Event: exists while a process that saw the change is alive.
inline constexpr const char* processWithOldConf = "ProcessWithOldConf";

} // namespace vexoutils::names
