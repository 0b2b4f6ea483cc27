#pragma once

#include "VexoExtensionsDB.h"

#include <QString>
#include <QStringList>

#include <optional>

class VPhpIniParser;

// What the manager needs to know about its managed extensions before it
// loads one: which ids the INI directives declare, the directive keys of an
// id, where an extension's library file is, and whether an INI line already
// loads a library of the same file name. None of it calls the engine.
namespace vem {

// "vexo_extension_manager.", the prefix of every per-extension directive.
extern const QString managedDirectivePrefix;

// The value `parser` holds for `key` (its last declaration), or a null
// string when no INI file declares it; a DBG3 line says which.
QString fetchDirectiveValue(const VPhpIniParser& parser, const QString& key);

// The three directive keys of one extension id.
struct ExtensionKeys
{
    explicit ExtensionKeys(const QString& id);
    QString dirKey;  // vexo_extension_manager.dir.<id>: base directory, first choice
    QString altKey;  // vexo_extension_manager.<id>: base directory, second choice
    QString nameKey; // vexo_extension_manager.name.<id>: expected engine-extension name
};

// Declares in `db` one extension per directive of `parser` (in declaration
// order) that starts with the prefix and is not one of `reservedNames`; an
// id declared again draws a WARNING and keeps its first declaration.
void init_extensions_directives(const QStringList& reservedNames, const VPhpIniParser& parser, VexoExtensionsDB& db);

// "<base>/php-<version directory name>".
QString versionDirectoryPath(const QString& baseDirectory, const QString& versionName);

// The file name patterns of a library, in search order.
const QStringList& libraryFilePatterns();

// The single library file of an extension's version directory, or the
// message saying why there is none.
struct LibrarySearch
{
    QString fileName; // empty when `failure` is set
    QString failure;
};
LibrarySearch findLibrary(const QString& id, const QString& versionDirectory);

// The value of the first directive, in declaration order, that loads an
// extension (its key starts with "vexo_extension", "extension" or
// "zend_extension") and whose value ends with `fileName`.
std::optional<QString> collidingDirectiveValue(const VPhpIniParser& parser, const QString& fileName);

} // namespace vem
