// The PHP functions of the utilities extension.
#include "UtilsFunctions.h"

#include "FastCgiConnection.h"
#include "RestartPermission.h"
#include "SystemIniScanner.h"
#include "UtilsState.h"
#include "VexoExtensionManager.h"

#include <cstring>
#include <optional>
#include <string>

#include <unistd.h>

namespace vexoutils {

namespace {

void addText(zval* array, const char* key, const char* text)
{
    add_assoc_string(array, key, text ? text : "");
}

// The array of one managed extension, its keys in this order.
void fillExtensionArray(zval* array, const vem_extension_info& info)
{
    array_init(array);
    addText(array, "extension_id", info.extension_id);
    addText(array, "expected_name", info.expected_name);
    addText(array, "extension_name", info.extension_name);
    addText(array, "version", info.version);
    addText(array, "copyright", info.copyright);
    addText(array, "author", info.author);
    add_assoc_long(array, "order", info.order);
    addText(array, "full_path", info.full_path);
    add_assoc_bool(array, "is_loaded", info.is_loaded != 0);
    add_assoc_bool(array, "is_enabled", info.is_enabled != 0);
    addText(array, "loaded_error_message", info.loaded_error_message);
    addText(array, "enabled_error_message", info.enabled_error_message);
}

// While the module is inert, functions that need it end the script.
bool stopWhenInert()
{
    if (inertia == Inertia::None)
        return false;
    zend_error(E_ERROR, "%s", inertMessage());
    return true;
}

// While the module is inert, the configuration functions warn and answer
// false.
bool warnWhenInert(zval* return_value)
{
    if (inertia == Inertia::None)
        return false;
    zend_error(E_WARNING, "%s", inertMessage());
    RETVAL_FALSE;
    return true;
}

void returnRecord(zval* return_value, vem_extension_info* info)
{
    if (!info)
        RETURN_FALSE;
    fillExtensionArray(return_value, *info);
    vem_free_extension_info_private(info);
}

// Reports the user's restart request as a notice, through the engine's
// error callback itself when it has one, so that no handler of the script
// can swallow it.
void noticeRestartRequest()
{
    const char* text = "Vexo Utils: user restart request received, restarting";
    if (zend_error_cb) {
        zend_string* message = zend_string_init(text, std::strlen(text), 0);
        zend_error_cb(E_NOTICE, ZSTR_EMPTY_ALLOC(), 0, message);
        zend_string_release(message);
    } else {
        zend_error(E_NOTICE, "%s", text);
    }
}

std::optional<std::string> serverSoftware()
{
    char* value = sapi_getenv(const_cast<char*>("SERVER_SOFTWARE"), sizeof "SERVER_SOFTWARE" - 1);
    if (!value)
        return std::nullopt;
    std::string text(value);
    efree(value);
    return text;
}

bool restartPermitted()
{
    RestartRequest request;
    request.serverSoftware = serverSoftware();
    if (request.serverSoftware && !request.serverSoftware->empty())
        request.impersonatedUser = impersonatedUser();
    request.hostName = localHostName();
    request.ownerDomain = ownerDomainText;
    switch (judgeRestart(request)) {
    case RestartVerdict::Allowed:
        return true;
    case RestartVerdict::NoServerSoftware:
        zend_error(E_WARNING, "Cannot restart PHP: Unable to resolve the server software.");
        return false;
    case RestartVerdict::UnknownUser:
        vDebugError(logStream) << "Restart permissions check error: the calling thread acts for no user account"
                               << flush;
        return false;
    case RestartVerdict::PermissionDenied:
        zend_error(E_WARNING, "Cannot restart PHP: permission denied for user %s.", request.impersonatedUser->c_str());
        return false;
    }
    return false;
}

} // namespace

} // namespace vexoutils

using namespace vexoutils;

extern "C" {

static PHP_FUNCTION(vem_get_extension_info_by_id)
{
    if (stopWhenInert())
        RETURN_THROWS();
    char* id;
    size_t length;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_STRING(id, length)
    ZEND_PARSE_PARAMETERS_END();
    if (std::strlen(id) != length)
        RETURN_FALSE;
    returnRecord(return_value, vem_get_extension_info_by_id_private(id));
}

static PHP_FUNCTION(vem_get_extension_info_by_name)
{
    if (stopWhenInert())
        RETURN_THROWS();
    char* name;
    size_t length;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_STRING(name, length)
    ZEND_PARSE_PARAMETERS_END();
    if (std::strlen(name) != length)
        RETURN_FALSE;
    returnRecord(return_value, vem_get_extension_info_by_name_private(name));
}

// Arguments are ignored.
static PHP_FUNCTION(vem_get_extensions_info)
{
    if (stopWhenInert())
        RETURN_THROWS();
    vem_extension_info** infos = vem_get_extensions_info_private();
    array_init(return_value);
    for (vem_extension_info** info = infos; info && *info; ++info) {
        zval record;
        fillExtensionArray(&record, **info);
        add_assoc_zval(return_value, (*info)->extension_id ? (*info)->extension_id : "", &record);
    }
    vem_free_extensions_info_private(infos);
}

// True while a PHP process started before the last configuration change is
// alive. Without the configuration watcher no change is ever seen.
static PHP_FUNCTION(vexo_is_configuration_changed)
{
    ZEND_PARSE_PARAMETERS_NONE();
    if (warnWhenInert(return_value))
        return;
    RETURN_BOOL(restartMachinery && restartMachinery->isConfigurationChanged());
}

// Signals a configuration change to the configuration watcher, when one
// runs.
static PHP_FUNCTION(vexo_set_configuration_changed)
{
    ZEND_PARSE_PARAMETERS_NONE();
    if (warnWhenInert(return_value))
        return;
    if (restartMachinery)
        restartMachinery->setConfigurationChanged();
    RETURN_NULL();
}

// A directive of the system's INI files, else of php.ini; false when
// neither has it.
static PHP_FUNCTION(vexo_get_cfg_var)
{
    zval* value;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_ZVAL(value)
    ZEND_PARSE_PARAMETERS_END();
    // A converted copy: the caller's variable stays as it was.
    zend_string* name = zval_try_get_string(value);
    if (!name)
        RETURN_THROWS();
    std::optional<std::string> found;
    if (std::strlen(ZSTR_VAL(name)) == ZSTR_LEN(name))
        found = vem::configLookup(std::string(ZSTR_VAL(name), ZSTR_LEN(name)));
    zend_string_release(name);
    if (!found)
        RETURN_FALSE;
    RETURN_STRINGL(found->data(), found->size());
}

// Restarts every PHP process of the machine; true when the restart was
// started or was in progress already.
static PHP_FUNCTION(vexo_restart_php)
{
    ZEND_PARSE_PARAMETERS_NONE();
    if (stopWhenInert())
        RETURN_THROWS();
    vDebug3(logStream) << "trying to send a restart signal from process" << static_cast<long>(getpid()) << flush;
    noticeRestartRequest();
    vDebugNotice(logStream) << "user restart request received, restarting" << flush;
    if (!restartPermitted())
        RETURN_FALSE;
    if (!restartMachinery) {
        vDebug1(logStream) << "Unable to restart PHP processes. Termination thread is not active." << flush;
        RETURN_FALSE;
    }
    if (!restartMachinery->restart())
        RETURN_FALSE;
    // This process ends once its answer is out; a web server that keeps its
    // connection must not send it another request meanwhile.
    refuseFurtherRequests();
    RETURN_TRUE;
}

} // extern "C"

namespace vexoutils {

namespace {

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_MASK_EX(arginfoInfoById, 0, 1, MAY_BE_ARRAY | MAY_BE_FALSE)
    ZEND_ARG_TYPE_INFO(0, id, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_MASK_EX(arginfoInfoByName, 0, 1, MAY_BE_ARRAY | MAY_BE_FALSE)
    ZEND_ARG_TYPE_INFO(0, name, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfoExtensionsInfo, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfoIsChanged, 0, 0, _IS_BOOL, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_MASK_EX(arginfoSetChanged, 0, 0, MAY_BE_NULL | MAY_BE_FALSE)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_MASK_EX(arginfoCfgVar, 0, 1, MAY_BE_STRING | MAY_BE_FALSE)
    ZEND_ARG_TYPE_INFO(0, name, IS_MIXED, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfoRestart, 0, 0, _IS_BOOL, 0)
ZEND_END_ARG_INFO()

} // namespace

const zend_function_entry utilsFunctions[] = {
    PHP_FE(vem_get_extension_info_by_id, arginfoInfoById)
    PHP_FE(vem_get_extension_info_by_name, arginfoInfoByName)
    PHP_FE(vem_get_extensions_info, arginfoExtensionsInfo)
    PHP_FE(vexo_is_configuration_changed, arginfoIsChanged)
    PHP_FE(vexo_set_configuration_changed, arginfoSetChanged)
    PHP_FE(vexo_get_cfg_var, arginfoCfgVar)
    PHP_FE(vexo_restart_php, arginfoRestart)
    PHP_FE_END
};

} // namespace vexoutils
