// A PHP module for tests only: it compiles in the system INI scanner, as the
// utilities extension does, and lets PHP scripts call it.
#include "PhpEngine.h"

#include "EngineErrors.h"
#include "SystemIniScanner.h"

#include <cstring>

namespace {

struct ProbeSettings
{
    zend_long level;
    char* colour;
};
ProbeSettings settings;

// Accepts any colour but "bad".
ZEND_INI_MH(onUpdateColour)
{
    if (zend_string_equals_literal(new_value, "bad"))
        return FAILURE;
    return OnUpdateString(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
}

PHP_INI_BEGIN()
    STD_PHP_INI_ENTRY("vexo.probe_level", "1", PHP_INI_ALL, OnUpdateLong, level, ProbeSettings, settings)
    STD_PHP_INI_ENTRY("vexo.probe_colour", "grey", PHP_INI_ALL, onUpdateColour, colour, ProbeSettings, settings)
PHP_INI_END()

void returnOptional(zval* return_value, const std::optional<std::string>& value)
{
    if (value)
        RETVAL_STRINGL(value->data(), value->size());
    else
        RETVAL_NULL();
}

PHP_FUNCTION(vem_probe_scanned)
{
    char* name;
    size_t length;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_STRING(name, length)
    ZEND_PARSE_PARAMETERS_END();
    returnOptional(return_value, vem::scannerLookup(std::string(name, length)));
}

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
    PHP_FE_END
};

PHP_MINIT_FUNCTION(vem_probe)
{
    vem::noteEngineThread();
    REGISTER_INI_ENTRIES();
    vem::applyToEngineEntries();
    return SUCCESS;
}

PHP_MSHUTDOWN_FUNCTION(vem_probe)
{
    UNREGISTER_INI_ENTRIES();
    return SUCCESS;
}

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

extern "C" ZEND_DLEXPORT zend_module_entry* get_module(void)
{
    return &probeModule;
}
