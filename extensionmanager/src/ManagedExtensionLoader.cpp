/*
 * Takes one configured extension from its INI directives to a running engine extension.
 * loadAndStart() settles directory, file and expected name first, then looks for signs that PHP
 * already manages the library, and only then has loadLibrary() hand it to the engine. From there
 * the new entry record sits at the tail of the engine's list, where it is removed again on failure
 * or moved behind the manager. The shared versionDirectory and logStream must be set beforehand,
 * as the manager's start-up does.
 */
#include "ManagedExtensionLoader.h"

#include "PhpEngine.h"

#include "EngineErrors.h"
#include "EngineExtensionList.h"
#include "ManagedExtensions.h"
#include "VPhpIniParser.h"
#include "VexoExtensionManagerState.h"

#include <QFile>

#include <mutex>
#include <sys/stat.h>

namespace vem {

namespace {

using LineStart = VDebug (*)(VDebug::StreamId);

// Records why the extension is not loaded and logs it at `level`.
void fail(ExtensionDescriptor& descriptor, LineStart level, const QString& message)
{
    descriptor.setLoadFailure(message);
    level(logStream) << VEM_TAG("vexo_extension_manager_startup") << message << flush;
}

// The module registry's keys are lower case, whatever case a module or an
// engine extension gives its own name.
bool moduleRegistered(const QString& name)
{
    const QByteArray bytes = name.toLocal8Bit();
    return zend_hash_str_find_ptr_lc(&module_registry, bytes.constData(), static_cast<size_t>(bytes.size()))
        != nullptr;
}

// Names of libraries the engine ships as ordinary modules of its own.
QString moduleOfLibraryFile(const QString& fileName)
{
    // The suffix is three characters long for each name, so "gd.so" gives "gd".
    for (const char* known : {"mysql.so", "mcrypt.so", "gd.so"}) {
        if (fileName == QLatin1String(known))
            return fileName.chopped(3);
    }
    // Null tells the caller to skip the registry check.
    return QString();
}

// A record without a name reads as "", which differs from any configured name.
QString text(const char* bytes)
{
    return QString::fromLocal8Bit(bytes ? bytes : "");
}

} // namespace

bool loadLibrary(const QString& path, const QString& id)
{
    const QByteArray idBytes = id.toLocal8Bit();
    // Empty when an engine symbol was missing or the API number is unknown; no managed library may
    // load then.
    if (!versionDirectory) {
        engineError(E_CORE_WARNING, "%s does not support this version of PHP - please upgrade to the latest version of %s",
                    idBytes.constData(), idBytes.constData());
        return false;
    }
    const QByteArray pathBytes = QFile::encodeName(path);
    // Counts encoded bytes, not characters: 1023 pass, 1024 are refused.
    if (pathBytes.size() > 1023)
        return false;
    // stat() follows symbolic links, so a dangling link is also reported as not found.
    struct stat status;
    if (::stat(pathBytes.constData(), &status) != 0) {
        engineError(E_CORE_WARNING, "%s for PHP %s cannot be found (expected at '%s') - try reinstalling the %s",
                    idBytes.constData(), versionDirectory->c_str(), pathBytes.constData(), idBytes.constData());
        return false;
    }
    return zend_load_extension(pathBytes.constData()) == SUCCESS;
}

void loadAndStart(ExtensionDescriptor& descriptor, const VPhpIniParser& parser, EngineExtensionList& engineList)
{
    const QString id = descriptor.extensionId();
    const ExtensionKeys keys(id);

    // Remembers which key supplied the directory, for the messages below.
    QString baseKey = keys.dirKey;
    QString baseDirectory = fetchDirectiveValue(parser, keys.dirKey);
    // Null means undeclared; only then is the second key consulted.
    if (baseDirectory.isNull()) {
        baseKey = keys.altKey;
        baseDirectory = fetchDirectiveValue(parser, keys.altKey);
    }
    if (baseDirectory.isNull()) {
        fail(descriptor, vDebugWarning,
             QStringLiteral("Will not load extension '%1': can not find none of keys: ('%2', '%3')")
                 .arg(id, keys.dirKey, keys.altKey));
        return;
    }

    // A relative directory would be found from wherever the engine was
    // started, which is anybody's folder for the command-line engine.
    if (!baseDirectory.startsWith(QLatin1Char('/'))) {
        fail(descriptor, vDebugWarning,
             QStringLiteral("Will not load extension '%1': key '%2' names the directory '%3', which is not an "
                            "absolute path")
                 .arg(id, baseKey, baseDirectory));
        return;
    }

    // "/opt/x" with "8.2.x" gives "/opt/x/php-8.2.x". Without a version the path ends in "php-",
    // and loadLibrary() refuses whatever is found there.
    const QString versionDir =
        versionDirectoryPath(baseDirectory, QString::fromStdString(versionDirectory.value_or(std::string())));
    const LibrarySearch library = findLibrary(id, versionDir);
    if (!library.failure.isEmpty()) {
        fail(descriptor, vDebugWarning, library.failure);
        return;
    }
    const QString fullPath = QStringLiteral("%1%2%3").arg(versionDir, QStringLiteral("/"), library.fileName);
    vDebug2(logStream) << VEM_TAG("vexo_extension_manager_startup") << "Found extension:" << fullPath << flush;
    descriptor.setFullPath(fullPath);

    // Optional: without it, both the registry check under this name and the comparison after
    // loading are skipped.
    const QString expectedName = fetchDirectiveValue(parser, keys.nameKey);
    if (!expectedName.isEmpty())
        descriptor.setExpectedName(expectedName);

    // Held until return, through the extension's own start-up too. The lock is recursive, so
    // setters that take it again on this thread do not deadlock.
    std::lock_guard<VMutex> guard(descriptor.lock());

    // Both texts go in through a single arg() call, so a "%2" inside an id is not mistaken for a
    // place marker.
    const QString alreadyManaged = QStringLiteral("Will not load extension '%1': it is already managed by PHP "
                                                  "(registered name: '%2')");
    if (!expectedName.isEmpty() && moduleRegistered(expectedName)) {
        fail(descriptor, vDebug2, alreadyManaged.arg(id, expectedName));
        return;
    }
    // Works from the file name, so it also catches a shipped module when no expected name is
    // configured.
    const QString shippedModule = moduleOfLibraryFile(library.fileName);
    if (!shippedModule.isEmpty() && moduleRegistered(shippedModule)) {
        fail(descriptor, vDebug2, alreadyManaged.arg(id, shippedModule));
        return;
    }
    // Compares line endings only: for "foo.so", a line loading "/usr/lib/foo.so" collides, and so
    // does one loading "xfoo.so".
    if (const std::optional<QString> collision = collidingDirectiveValue(parser, library.fileName)) {
        fail(descriptor, vDebugNotice,
             QStringLiteral("Will not load extension '%1': it has the same file name and is probably already managed "
                            "by PHP (registered file name: '%2', collision with: '%3')")
                 .arg(id, *collision, library.fileName));
        return;
    }

    vDebug2(logStream) << VEM_TAG("vexo_extension_manager_startup") << "Loading extension:" << fullPath << flush;
    if (!loadLibrary(fullPath, id)) {
        fail(descriptor, vDebugWarning,
             QStringLiteral("Failed to load extension '%1', path given: '%2'").arg(id, fullPath));
        return;
    }

    // The engine has just appended the new record, so it is the last one until something is
    // relinked.
    zend_extension* loaded = engineList.last();
    descriptor.setExtension(loaded);
    const QString loadedName = text(loaded->name);
    // Exact and case-sensitive, unlike the registry lookup above.
    if (!expectedName.isEmpty() && loadedName != expectedName) {
        // Frees the element together with the record `loaded` points to; the descriptor's pointer
        // must be cleared, and the message uses the copied name.
        zend_llist_remove_tail(&zend_extensions);
        descriptor.setExtension(nullptr);
        fail(descriptor, vDebugWarning,
             QStringLiteral("The loaded extension name '%1' differs from the expected extension name '%2' please "
                            "verify the following keys '%3', '%4'. The extension will be unloaded.")
                 .arg(loadedName, expectedName, baseKey, keys.nameKey));
        return;
    }

    // Not treated as a failure: the record stays with the engine and the descriptor, but neither
    // setEnabled() nor setLoaded() is called.
    if (!loaded->startup) {
        vDebugWarning(logStream) << VEM_TAG("vexo_extension_manager_startup")
                                 << QStringLiteral("Extension '%1' is loaded successfully, but does not have any "
                                                   "startup function, so cannot be started")
                                        .arg(id)
                                 << flush;
        engineList.keepLastInLoadOrder();
        return;
    }

    descriptor.setEnabled();
    vDebug2(logStream) << VEM_TAG("vexo_extension_manager_startup") << "Starting extension:" << fullPath << flush;
    if (loaded->startup(loaded) != SUCCESS) {
        // Removes the right element only because it has not been moved yet; relinking must wait
        // until the start-up has succeeded.
        zend_llist_remove_tail(&zend_extensions);
        descriptor.setExtension(nullptr);
        fail(descriptor, vDebugWarning,
             QStringLiteral("Will not load extension '%1': failed to start '%2'").arg(id, fullPath));
        return;
    }
    descriptor.setLoaded();
    // With manager, X in the list, loading A gives manager, X, A and this makes it manager, A, X;
    // a following B ends up between A and X.
    engineList.keepLastInLoadOrder();
}

} // namespace vem
