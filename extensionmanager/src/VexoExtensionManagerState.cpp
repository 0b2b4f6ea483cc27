/*
 * Holds the manager's shared state and the two routines that publish it. One renders the registry
 * into the status text and gives the engine's entry record a C copy of it; the other copies a
 * descriptor's fields into the C info record. The mutex and the text buffer must exist before a
 * rebuild, while the registry and the entry record may still be null.
 */
#include "VexoExtensionManagerState.h"

#include "PhpEngine.h"
#include "VAssert.h"
#include "VexoExtensionManagerBuild.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vem {

_zend_extension* this_extension = nullptr;
VexoExtensionsDB* extensions_db = nullptr;
QByteArray* version_info = nullptr;
VMutex* version_info_mutex = nullptr;
char* author_copy = nullptr;
QHash<QString, QString> directivesHash;
VDebug::StreamId logStream = VDebug::STDERR;
std::optional<std::string> versionDirectory;

QString locationTag(const char* file, int line, const char* operation)
{
    const char* slash = std::strrchr(file, '/');
    // A single arg() call fills the three places in one pass, so a "%2" inside a file name stays
    // as it is. "src/A.cpp", 7 and "load" give "[A.cpp:7(load)]".
    return QStringLiteral("[%1:%2(%3)]")
        .arg(QString::fromUtf8(slash ? slash + 1 : file), QString::number(line), QString::fromUtf8(operation));
}

void rebuildStatusText()
{
    if (!version_info_mutex)
        vAssertFailed(__FILE__, __LINE__, "(version_info_mutex != 0)", nullptr, logStream);
    if (!version_info)
        vAssertFailed(__FILE__, __LINE__, "(version_info != 0)", nullptr, logStream);
    std::lock_guard<VMutex> guard(*version_info_mutex);
    *version_info = extensions_db ? extensions_db->statusText(QString::fromUtf8(makerName)).toLatin1()
                                  : QByteArray(makerName) + '\n';
    // If this allocation fails, the author field keeps pointing at the previous copy, which has
    // not been freed yet.
    char* copy = strdup(version_info->constData());
    if (!copy)
        return;
    // The field must move to the new copy before the old one is freed, or it would briefly point
    // at released memory.
    if (this_extension)
        this_extension->author = copy;
    // The engine copied the banner at start-up, so nobody reads the old copy.
    std::free(author_copy);
    author_copy = copy;
}

void fillExtensionInfo(vem_extension_info& info, const ExtensionDescriptor& descriptor,
                       char* (*duplicate)(const char*))
{
    // The converted bytes live just until this call ends, so `duplicate` has to make its own copy
    // and not keep the pointer.
    const auto copy = [duplicate](const QString& text) { return duplicate(text.toLocal8Bit().constData()); };
    const QString expected = descriptor.expectedName();
    info.extension_id = copy(descriptor.extensionId());
    info.extension_name = copy(descriptor.extensionName());
    info.version = copy(descriptor.version());
    info.author = copy(descriptor.author());
    info.copyright = copy(descriptor.copyright());
    info.expected_name = copy(expected.isEmpty() ? QStringLiteral("[NOT SPECIFIED]") : expected);
    info.order = descriptor.order();
    info.full_path = copy(descriptor.fullPath());
    info.is_loaded = descriptor.isLoaded() ? 1 : 0;
    info.is_enabled = descriptor.isEnabled() ? 1 : 0;
    info.loaded_error_message = copy(descriptor.loadedErrorMessage());
    info.enabled_error_message = copy(descriptor.enabledErrorMessage());
}

} // namespace vem
