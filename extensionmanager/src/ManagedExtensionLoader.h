#pragma once

#include <QString>

class ExtensionDescriptor;
class VPhpIniParser;

// Finds, loads, checks and starts managed engine extensions, one descriptor
// at a time, during the manager's start-up on the engine's thread.
namespace vem {

class EngineExtensionList;

// Runs the whole procedure for one descriptor. Every outcome goes to the
// descriptor and the manager's log; nothing is thrown for a failure of the
// extension itself.
void loadAndStart(ExtensionDescriptor& descriptor, const VPhpIniParser& parser, EngineExtensionList& engineList);

// Loads the library at `path` into the engine (which appends it to its list
// of engine extensions). Problems the engine does not report itself go
// through its error reporter as core warnings naming `id`.
bool loadLibrary(const QString& path, const QString& id);

} // namespace vem
