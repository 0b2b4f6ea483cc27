// The exported C functions that hand out records of managed extensions,
// allocated with the engine's per-request allocator.
#include "PhpEngine.h"
#include "VexoExtensionManager.h"
#include "VexoExtensionManagerState.h"

using namespace vem;

namespace {

// Handed to fillExtensionInfo() as the way to copy text, so that the strings come from the same
// allocator that efree() gives them back to.
char* engineDuplicate(const char* text)
{
    return estrdup(text);
}

// ecalloc() zeroes the record, so a text field that is not filled stays null and is skipped when
// the record is freed.
vem_extension_info* newRecord(const ExtensionDescriptor& descriptor)
{
    auto* info = static_cast<vem_extension_info*>(ecalloc(1, sizeof(vem_extension_info)));
    fillExtensionInfo(*info, descriptor, engineDuplicate);
    return info;
}

// Shared end of both lookups: a miss is logged under the caller's name and gives null. A record
// that is returned belongs to the caller, who releases it with vem_free_extension_info_private().
vem_extension_info* recordOrLog(ExtensionDescriptor* descriptor, const QString& key, const char* operation)
{
    if (!descriptor) {
        vDebug2(logStream) << locationTag(__FILE__, __LINE__, operation) << "Extension not found (name:" << key << ")"
                           << flush;
        return nullptr;
    }
    return newRecord(*descriptor);
}

} // namespace

extern "C" {

vem_extension_info* vem_get_extension_info_by_id_private(const char* id)
{
    // A C++ exception must not cross into C callers, so it ends here as null, the same answer as
    // for an unknown id.
    try {
        // A null id is looked up as an empty string.
        const QString key = QString::fromLocal8Bit(id ? id : "");
        return recordOrLog(extensions_db ? extensions_db->findById(key) : nullptr, key,
                           "vem_get_extension_info_by_id_private");
    } catch (...) {
        return nullptr;
    }
}

vem_extension_info* vem_get_extension_info_by_name_private(const char* name)
{
    try {
        const QString key = QString::fromLocal8Bit(name ? name : "");
        return recordOrLog(extensions_db ? extensions_db->findByExtensionName(key) : nullptr, key,
                           "vem_get_extension_info_by_name_private");
    } catch (...) {
        return nullptr;
    }
}

vem_extension_info** vem_get_extensions_info_private(void)
{
    try {
        const QList<ExtensionDescriptor*> descriptors =
            extensions_db ? extensions_db->descriptorsInOrder() : QList<ExtensionDescriptor*>();
        // The extra slot stays zero and ends the list: 2 extensions take 3 slots. Without a
        // database the result is a list holding just that null, not a null pointer.
        auto** infos = static_cast<vem_extension_info**>(
            ecalloc(static_cast<size_t>(descriptors.size()) + 1, sizeof(vem_extension_info*)));
        for (qsizetype i = 0; i < descriptors.size(); ++i)
            infos[i] = newRecord(*descriptors[i]);
        return infos;
    } catch (...) {
        return nullptr;
    }
}

void vem_free_extension_info_private(vem_extension_info* info)
{
    if (!info)
        return;
    // Has to name each text field that fillExtensionInfo() allocates; one left out would not be
    // released here.
    for (char* text : {info->extension_id, info->extension_name, info->version, info->author, info->copyright,
                       info->expected_name, info->full_path, info->loaded_error_message, info->enabled_error_message}) {
        if (text)
            efree(text);
    }
    efree(info);
}

void vem_free_extensions_info_private(vem_extension_info** infos)
{
    if (!infos)
        return;
    // Stops at the null slot, so the array must still end as vem_get_extensions_info_private()
    // built it. The records go first, as they are reached through the array.
    for (vem_extension_info** info = infos; *info; ++info)
        vem_free_extension_info_private(*info);
    efree(infos);
}

} // extern "C"
