// A PHP module for tests only: it compiles in the system INI scanner, as the
// utilities extension does, and lets PHP scripts call it and the extension
// manager's exported record functions.
#include "PhpEngine.h"

#include "EngineErrors.h"
#include "SystemIniScanner.h"
#include "VexoExtensionManager.h"

#include <cstring>
#include <dlfcn.h>

namespace {

// Storage that the INI handlers write into. The entry table hands them each field's offset and the
// address of the one static instance, so module code can read the current values as plain members.
struct ProbeSettings
{
    zend_long level;
    // Points at the characters of the INI entry's own string, as OnUpdateString leaves it, so it
    // must not be freed or changed through this field.
    char* colour;
};
ProbeSettings settings;

// Accepts any colour but "bad".
ZEND_INI_MH(onUpdateColour)
{
    // The match is exact and case-sensitive, so "Bad" passes. On FAILURE the engine does not take
    // the new value and keeps the previous one.
    if (zend_string_equals_literal(new_value, "bad"))
        return FAILURE;
    // The mh_arg values carry the field offset and the struct address; passing them on unchanged
    // is what makes the value land in colour.
    return OnUpdateString(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
}

// Defaults are strings, which the engine passes through the same handlers on registration, so "1"
// reaches level as a number.
PHP_INI_BEGIN()
    STD_PHP_INI_ENTRY("vexo.probe_level", "1", PHP_INI_ALL, OnUpdateLong, level, ProbeSettings, settings)
    STD_PHP_INI_ENTRY("vexo.probe_colour", "grey", PHP_INI_ALL, onUpdateColour, colour, ProbeSettings, settings)
PHP_INI_END()

void returnOptional(zval* return_value, const std::optional<std::string>& value)
{
    // A present but empty value comes back as "", which scripts can tell from null. The explicit
    // size also keeps zero bytes inside the value.
    if (value)
        RETVAL_STRINGL(value->data(), value->size());
    else
        RETVAL_NULL();
}

PHP_FUNCTION(vem_probe_scanned)
{
    char* name;
    size_t length;
    // On a wrong argument the macros throw and leave the function, so name and length are read
    // only once they are set.
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_STRING(name, length)
    ZEND_PARSE_PARAMETERS_END();
    returnOptional(return_value, vem::scannerLookup(std::string(name, length)));
}

// Takes the same argument as vem_probe_scanned but asks configLookup, so a test can compare both
// answers for one name.
PHP_FUNCTION(vem_probe_lookup)
{
    char* name;
    size_t length;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_STRING(name, length)
    ZEND_PARSE_PARAMETERS_END();
    returnOptional(return_value, vem::configLookup(std::string(name, length)));
}

PHP_FUNCTION(vem_probe_path)
{
    char* name;
    size_t length;
    zend_long index;
    ZEND_PARSE_PARAMETERS_START(2, 2)
        Z_PARAM_STRING(name, length)
        Z_PARAM_LONG(index)
    ZEND_PARSE_PARAMETERS_END();
    returnOptional(return_value, vem::systemPath(std::string(name, length), static_cast<int>(index)));
}

// The manager's function `name`, looked up in the process as other
// libraries do; null when the manager is not loaded.
template <typename F>
F managerFunction(const char* name)
{
    // The cast is unchecked: F has to match the exported function's real signature.
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// Copies one record into a PHP array and appends it to `array`. The strings are copied with
// strlen, so they must be non-null and zero-terminated, and the caller may release `info`
// afterwards.
void addRecord(zval* array, const vem_extension_info* info)
{
    zval record;
    array_init(&record);
    add_assoc_string(&record, "extension_id", info->extension_id);
    add_assoc_string(&record, "extension_name", info->extension_name);
    add_assoc_string(&record, "expected_name", info->expected_name);
    add_assoc_long(&record, "order", info->order);
    add_assoc_string(&record, "full_path", info->full_path);
    add_assoc_bool(&record, "is_loaded", info->is_loaded);
    add_assoc_bool(&record, "is_enabled", info->is_enabled);
    add_assoc_string(&record, "loaded_error_message", info->loaded_error_message);
    // The outer array takes over the reference to the record, so it is not destroyed here.
    add_next_index_zval(array, &record);
}

// Every managed extension's record, in load order; null without the manager.
PHP_FUNCTION(vem_probe_records)
{
    ZEND_PARSE_PARAMETERS_NONE();
    auto getAll = managerFunction<vem_extension_info** (*)()>("vem_get_extensions_info_private");
    auto freeAll = managerFunction<void (*)(vem_extension_info**)>("vem_free_extensions_info_private");
    // Both functions are needed, since a list that cannot be released must not be requested.
    if (!getAll || !freeAll)
        RETURN_NULL();
    vem_extension_info** infos = getAll();
    array_init(return_value);
    // The list ends with a null pointer; a null list gives an empty array.
    for (vem_extension_info** info = infos; info && *info; ++info)
        addRecord(return_value, *info);
    freeAll(infos);
}

// The record of one id, or null.
PHP_FUNCTION(vem_probe_record)
{
    char* id;
    size_t length;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_STRING(id, length)
    ZEND_PARSE_PARAMETERS_END();
    auto get = managerFunction<vem_extension_info* (*)(const char*)>("vem_get_extension_info_by_id_private");
    auto release = managerFunction<void (*)(vem_extension_info*)>("vem_free_extension_info_private");
    // The id is looked up only if the result can also be released. An absent manager and an
    // unknown id both end as null.
    vem_extension_info* info = get && release ? get(id) : nullptr;
    if (!info)
        RETURN_NULL();
    array_init(return_value);
    addRecord(return_value, info);
    release(info);
}

// The final 1 makes the return type nullable, which the RETURN_NULL paths rely on.
ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfoNone, 0, 0, IS_ARRAY, 1)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfoRecord, 0, 1, IS_ARRAY, 1)
    ZEND_ARG_TYPE_INFO(0, id, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfoName, 0, 1, IS_STRING, 1)
    ZEND_ARG_TYPE_INFO(0, name, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfoPath, 0, 2, IS_STRING, 1)
    ZEND_ARG_TYPE_INFO(0, name, IS_STRING, 0)
    ZEND_ARG_TYPE_INFO(0, index, IS_LONG, 0)
ZEND_END_ARG_INFO()

const zend_function_entry functions[] = {
    PHP_FE(vem_probe_scanned, arginfoName)
    PHP_FE(vem_probe_lookup, arginfoName)
    PHP_FE(vem_probe_path, arginfoPath)
    PHP_FE(vem_probe_records, arginfoNone)
    PHP_FE(vem_probe_record, arginfoRecord)
    PHP_FE_END
};

// Registration comes before applyToEngineEntries, so the two vexo.* entries are already in the
// engine's table when that runs.
PHP_MINIT_FUNCTION(vem_probe)
{
    vem::noteEngineThread();
    REGISTER_INI_ENTRIES();
    vem::applyToEngineEntries();
    return SUCCESS;
}

PHP_MSHUTDOWN_FUNCTION(vem_probe)
{
    // The entries point to handlers in this library, so they must be gone before it is unloaded.
    UNREGISTER_INI_ENTRIES();
    return SUCCESS;
}

// The three null slots are request startup, request shutdown and the phpinfo section.
zend_module_entry probeModule = {
    STANDARD_MODULE_HEADER,
    "vem_probe",
    functions,
    PHP_MINIT(vem_probe),
    PHP_MSHUTDOWN(vem_probe),
    nullptr,
    nullptr,
    nullptr,
    "1.0",
    STANDARD_MODULE_PROPERTIES,
};

} // namespace

// The engine finds this function by its unmangled name when it loads the library.
extern "C" ZEND_DLEXPORT zend_module_entry* get_module(void)
{
    return &probeModule;
}
