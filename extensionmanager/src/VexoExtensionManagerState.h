#pragma once

#include "VDebug.h"
#include "VMutex.h"
#include "VexoExtensionsDB.h"
#include "VexoExtensionManager.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>
#include <string>

struct _zend_extension;

// The manager's process-wide state: exactly one set per process, created by
// the start-up hook on the engine's thread and released by its shutdown.
namespace vem {

extern _zend_extension* this_extension;     // the engine's copy of our entry record
extern VexoExtensionsDB* extensions_db;
extern QByteArray* version_info;             // the status text
extern VMutex* version_info_mutex;           // guards version_info and the author field
extern char* author_copy;                    // our copy in this_extension->author
extern QHash<QString, QString> directivesHash;
extern VDebug::StreamId logStream;
extern std::optional<std::string> versionDirectory;

// "[file:line(operation)]", the file by its base name.
QString locationTag(const char* file, int line, const char* operation);

// Renders the registry into version_info and points the entry record's
// author field at a new copy of it, releasing the previous copy.
void rebuildStatusText();

// Fills `info` from `descriptor`, each string copied with `duplicate`.
void fillExtensionInfo(vem_extension_info& info, const ExtensionDescriptor& descriptor,
                       char* (*duplicate)(const char*));

} // namespace vem

#define VEM_TAG(operation) vem::locationTag(__FILE__, __LINE__, operation)
