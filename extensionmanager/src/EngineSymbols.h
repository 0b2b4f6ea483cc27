#pragma once

#include <functional>
#include <optional>
#include <string>

// Checks that the host process exports the engine functions and data the
// manager is linked against, and chooses the engine-version directory.
namespace vem {

// Answers the address of a symbol of the host process, or null.
using SymbolLookup = std::function<void*(const char* name)>;

// The engine symbols checked, in checking order.
extern const char* const engineSymbolNames[9];

// The first symbol `lookup` does not find, or null when all are found.
const char* firstMissingEngineSymbol(const SymbolLookup& lookup);

// When a symbol is missing: writes "<name>: Cannot load PHP symbols!" to
// standard error and the system log, and answers nothing, so that no
// managed extension loads. Otherwise answers the version directory name of
// `apiNumber` (nothing for an unknown number).
std::optional<std::string> bindEngine(int apiNumber, const SymbolLookup& lookup);

// Looks symbols up in the whole process (executable and global libraries).
SymbolLookup processSymbolLookup();

// Writes `line` to standard error and, at LOG_ERR, to the system log.
void reportToUser(const std::string& line);

} // namespace vem
