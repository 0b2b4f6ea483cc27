/*
 * Decides whether the manager can work in this host process. bindEngine() tries the listed symbols
 * through the given lookup and turns the API number into a directory name only when all are there.
 */
#include "EngineSymbols.h"

#include "EngineVersion.h"
#include "VexoExtensionManagerBuild.h"

namespace vem {

const char* const engineSymbolNames[9] = {
    "module_registry",
    "zend_error",
    "zend_extensions",
    "zend_get_configuration_directive",
    "zend_hash_str_find",
    "zend_llist_apply_with_del",
    "zend_extension_dispatch_message",
    "php_ini_opened_path",
    "zend_register_extension",
};

const char* firstMissingEngineSymbol(const SymbolLookup& lookup)
{
    // Stops at the first miss, so the array's order decides which name is answered.
    for (const char* name : engineSymbolNames) {
        if (!lookup(name))
            return name;
    }
    return nullptr;
}

std::optional<std::string> bindEngine(int apiNumber, const SymbolLookup& lookup)
{
    // A missing symbol is reported here; an unknown API number also answers nothing, but without a
    // message.
    if (firstMissingEngineSymbol(lookup)) {
        reportToUser(std::string(extensionName) + ": Cannot load PHP symbols!");
        return std::nullopt;
    }
    return versionDirectoryName(apiNumber);
}

} // namespace vem
