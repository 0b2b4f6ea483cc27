#pragma once

// The utilities extension's crash filter: when the process crashes it
// writes a minidump to the private dump directory and reports on standard
// error, which the web server collects:
//   "[Vexo Utils <ISO date-time>] Process <pid> has exited unexpectedly. Minidump is at <path>."
// and, with `breakIntoDebugger`, stops in an attached debugger. The process
// then dies of its signal as it would have without the filter.
namespace vexoutils {

void installCrashFilter(bool writeDumps, bool breakIntoDebugger);

} // namespace vexoutils
