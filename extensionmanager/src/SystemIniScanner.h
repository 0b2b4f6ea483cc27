#pragma once

#include "SystemIniTable.h"

#include <optional>
#include <string>

// The system INI scanner: reads the system's own INI file or scan directory,
// which php.ini names ("vexo.conf_dir" with "vexo.ini_scandir" or
// "vexo.ini_file"), once per library and on first use, and answers lookups
// with a fallback to php.ini. Problems are reported through the engine's
// error reporter. Filled and read on the engine's start-up thread; later
// lookups from other threads only read.
namespace vem {

// The table, filled on first use.
const SystemIniTable& ensureTable();
// The scanned value of `name`.
std::optional<std::string> scannerLookup(const std::string& name);
// The scanned value of `name`, else php.ini's.
std::optional<std::string> configLookup(const std::string& name);
// See systemPathWith(); directories are looked up with configLookup().
std::optional<std::string> systemPath(const std::string& name, int index);
// The file or directory that was read; empty when none.
const std::string& scannedPath();
// Pushes every scanned value into the engine's registered INI entry of the
// same name, through the entry's change handler; a value the handler
// refuses leaves the entry as it was.
void applyToEngineEntries();

} // namespace vem
