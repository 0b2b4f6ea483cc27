/*
 * Turns parsed INI entries into extension descriptors and answers the questions that come up
 * before one of them is loaded. init_extensions_directives() walks the entries and fills the
 * database with ids. For one id, ExtensionKeys gives the directive names to read with
 * fetchDirectiveValue(), versionDirectoryPath() builds the directory for a version, findLibrary()
 * picks the file in it, and collidingDirectiveValue() looks for that file name among the INI
 * lines. The functions share the prefix constant and keep no changing state; a failed search comes
 * back as a value.
 */
#include "ManagedExtensions.h"

#include "VPhpIniParser.h"
#include "VexoExtensionManagerState.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace vem {

const QString managedDirectivePrefix = QStringLiteral("vexo_extension_manager.");

QString fetchDirectiveValue(const VPhpIniParser& parser, const QString& key)
{
    // contains() is asked first so that the log can tell a declared directive from an absent one,
    // whatever the value is.
    if (parser.contains(key)) {
        const QString value = parser.stringValue(key);
        vDebug3(logStream) << VEM_TAG("fetchDirectiveValue") << "The reserved directive" << key
                           << QStringLiteral("found with value\"") + value + QLatin1Char('"') << flush;
        return value;
    }
    vDebug3(logStream) << VEM_TAG("fetchDirectiveValue") << "The directive" << key
                       << "is not found in any of the INI files" << flush;
    return QString();
}

// arg() with several strings fills all places in one pass, so a "%2" inside an id stays as it is.
ExtensionKeys::ExtensionKeys(const QString& id)
    : dirKey(QStringLiteral("%1%2.%3").arg(managedDirectivePrefix, QStringLiteral("dir"), id))
    , altKey(QStringLiteral("%1%2").arg(managedDirectivePrefix, id))
    , nameKey(QStringLiteral("%1%2.%3").arg(managedDirectivePrefix, QStringLiteral("name"), id))
{
}

void init_extensions_directives(const QStringList& reservedNames, const VPhpIniParser& parser, VexoExtensionsDB& db)
{
    // Ends with a dot, so "vexo_extension_manager.dir.a" gives "a", while the bare key
    // "vexo_extension_manager.dir" gives the id "dir".
    const QString dirPrefix = QStringLiteral("%1%2.").arg(managedDirectivePrefix, QStringLiteral("dir"));
    for (const auto& [key, value] : parser.entriesByDeclarationOrder()) {
        if (!key.startsWith(managedDirectivePrefix) || reservedNames.contains(key))
            continue;
        // Any other key with the prefix declares an extension, a
        // "name.<x>" key included (it declares the id "name.<x>").
        const QString id = key.startsWith(dirPrefix) ? key.mid(dirPrefix.size()) : key.mid(managedDirectivePrefix.size());
        // The quotes hug the key: one item each, as the stream puts blanks between items.
        vDebug3(logStream) << VEM_TAG("init_extensions_directives")
                           << QStringLiteral("Will proceed directive: '%1'").arg(key) << flush;
        // Two different keys can meet here: "dir.a" followed by the plain "a" gives the id "a"
        // twice. The first one fixes the extension's place in the order.
        if (db.contains(id)) {
            vDebugWarning(logStream) << VEM_TAG("init_extensions_directives")
                                     << QStringLiteral("The directive, named '%1', is encountered more than once, "
                                                       "only the first appearance will be considered...")
                                            .arg(key)
                                     << flush;
            continue;
        }
        db.addDescriptor(ExtensionDescriptor(id));
    }
}

QString versionDirectoryPath(const QString& baseDirectory, const QString& versionName)
{
    return QStringLiteral("%1%2php-%3").arg(baseDirectory, QStringLiteral("/"), versionName);
}

const QStringList& libraryFilePatterns()
{
    // Matching is case-sensitive, so "*.DLL" needs a pattern of its own, and "X.SO" matches none.
    static const QStringList patterns = {QStringLiteral("*.dll"), QStringLiteral("*.DLL"), QStringLiteral("*.so"),
                                         QStringLiteral("*.dylib")};
    return patterns;
}

LibrarySearch findLibrary(const QString& id, const QString& versionDirectory)
{
    // Builds each refusal, so fileName is empty whenever failure is set.
    const auto refuse = [&](const QString& why) {
        return LibrarySearch{QString(), QStringLiteral("Will not load extension '%1' from path '%2': %3")
                                            .arg(id, versionDirectory, why)};
    };
    const QFileInfo info(versionDirectory);
    // Comes before isDir(), which is false for a missing path too and would give the wrong reason.
    if (!info.exists())
        return refuse(QStringLiteral("the dir does not exist"));
    if (!info.isDir())
        return refuse(QStringLiteral("the path is not a directory"));
    if (!info.isReadable())
        return refuse(QStringLiteral("the dir is not readable"));

    // The filters drop subdirectories such as "sub.so" and unreadable files; a pattern must match
    // the whole name, so "x.so.1" is left out.
    const QStringList found = QDir(versionDirectory)
                                  .entryList(libraryFilePatterns(),
                                             QDir::Files | QDir::Readable | QDir::NoDotAndDotDot | QDir::CaseSensitive,
                                             QDir::Unsorted);
    // Several matches are refused like none, as the unsorted list gives no sound way to choose.
    // first() below relies on this check.
    if (found.size() != 1) {
        return refuse(QStringLiteral("the dir should have only one file with sharedlib/dll extension (%1), found %2: "
                                     "'%3'")
                          .arg(libraryFilePatterns().join(QStringLiteral(", ")), QString::number(found.size()),
                               found.join(QStringLiteral(", "))));
    }
    return LibrarySearch{found.first(), QString()};
}

std::optional<QString> collidingDirectiveValue(const VPhpIniParser& parser, const QString& fileName)
{
    static const QStringList loadingPrefixes = {QStringLiteral("vexo_extension"), QStringLiteral("extension"),
                                                QStringLiteral("zend_extension")};
    for (const auto& [key, value] : parser.entriesByDeclarationOrder()) {
        const bool loads = std::any_of(loadingPrefixes.begin(), loadingPrefixes.end(),
                                       [&key](const QString& prefix) { return key.startsWith(prefix); });
        // Compares only the tail, so "/usr/lib/a.so" matches "a.so". fileName must not be empty,
        // because every string ends with an empty one.
        if (loads && value.endsWith(fileName))
            return value;
    }
    return std::nullopt;
}

} // namespace vem
