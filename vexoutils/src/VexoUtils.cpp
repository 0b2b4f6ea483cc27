// The utilities extension's entry records, INI entries, module start-up and
// shutdown. The extension manager loads the library as an engine extension;
// its start-up hook registers and starts the PHP module.
#include "PhpEngine.h"

#include "EngineErrors.h"
#include "EngineExtensionRecord.h"
#include "ProcessChannel.h"
#include "RestartPermission.h"
#include "SapiRule.h"
#include "ScriptForkGuard.h"
#include "ShutdownEvent.h"
#include "SystemIniScanner.h"
#include "TerminationSignal.h"
#include "UtilsCrashFilter.h"
#include "UtilsFunctions.h"
#include "UtilsState.h"
#include "VException.h"
#include "VNamedObjects.h"
#include "VexoExtensionManager.h"
#include "VexoExtensionManagerBuild.h"
#include "VexoUtilsBuild.h"

#include "ext/standard/info.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <unistd.h>

using namespace vexoutils;

namespace {

// The INI entries' values, in the engine's own types.
struct UtilsSettings
{
    zend_long verbosity;
    zend_long gracefulRestart; // for other components
    char* cleanerConfigFile;   // for other components
    zend_long crashDumps;
    zend_long crashBreaks;
};
UtilsSettings utilsSettings;

PHP_INI_BEGIN()
    STD_PHP_INI_ENTRY("vexo_utils.log_verbosity_level", "2", PHP_INI_SYSTEM, OnUpdateLong, verbosity, UtilsSettings,
                      utilsSettings)
    STD_PHP_INI_ENTRY("vexo_utils.use_graceful_restart", "0", PHP_INI_SYSTEM, OnUpdateLong, gracefulRestart,
                      UtilsSettings, utilsSettings)
    STD_PHP_INI_ENTRY("vexo_utils.enable_crash_dumps", "0", PHP_INI_SYSTEM, OnUpdateLong, crashDumps, UtilsSettings,
                      utilsSettings)
    STD_PHP_INI_ENTRY("vexo_utils.enable_crash_breaks", "0", PHP_INI_SYSTEM, OnUpdateLong, crashBreaks, UtilsSettings,
                      utilsSettings)
    STD_PHP_INI_ENTRY("vexo_utils.cleaner_config_file", "CLEANER_CONFIG_FILE", PHP_INI_SYSTEM, OnUpdateString,
                      cleanerConfigFile, UtilsSettings, utilsSettings)
PHP_INI_END()

void openLog()
{
    const std::optional<std::string> path = vem::systemPath(logFileName, vem::LogDir);
    logStream = path ? VDebug::registerStream(logStreamName, path->c_str()) : VDebug::STDERR;
    VDebug::setDebugLevel(logStream, static_cast<int>(utilsSettings.verbosity));
}

// The named objects of the restart protocol live in the directory that
// "vexo.ipc_dir" names, else in the per-user default.
void chooseNamedObjectsDirectory()
{
    const std::optional<std::string> directory = vem::configLookup("vexo.ipc_dir");
    if (directory && !directory->empty())
        VNamedObjects::setDirectory(QString::fromLocal8Bit(directory->c_str()));
}

// The web server's shutdown pipe, or -1.
int shutdownEvent()
{
    const char* value = std::getenv(shutdownEventVariable);
    std::string why;
    const int fd = adoptShutdownEvent(value, &why);
    if (fd < 0 && value)
        vDebugWarning(logStream) << shutdownEventVariable << "ignored:" << why.c_str() << flush;
    else if (fd < 0)
        vDebug1(logStream) << "No shutdown event:" << why.c_str() << flush;
    return fd;
}

// Starts the restart and configuration-change machinery.
void startMachinery(VTerminationThread::Start start = VTerminationThread::Start::AfterAnyRestart)
{
    try {
        chooseNamedObjectsDirectory();
        backgroundThreads = new BackgroundThreads(reinterpret_cast<const void*>(&utilsSettings));
        startProcessChannel(*backgroundThreads, logStream);
        if (!hostControl)
            hostControl = new UnixHostControl(logStream, markEndAfterRequest);
        restartMachinery = new RestartMachinery(shutdownEvent(), *hostControl, logStream);
        const bool started = restartMachinery->start(*backgroundThreads, start);
        ownerDomainText = ownerDomain();
        if (!started) {
            delete restartMachinery;
            restartMachinery = nullptr;
        }
    } catch (const VException& e) {
        vDebugError(logStream) << "Failed to setup configuration change part:" << e.what() << flush;
    }
}

// A pool's template starts no thread: each process forked from it starts
// the machinery of its own, with handles of its own, and the template only
// holds the restart objects and ends when a restart is signalled.
int templateShouldEnd()
{
    return restartMachinery && restartMachinery->restartSignalled() ? 1 : 0;
}

void startInForkedProcess()
{
    // Forked after a restart was signalled, from a template that has the
    // configuration the restart replaces: the process ends before it
    // answers anything, and the server starts another one.
    if (restartMachinery && restartMachinery->restartSignalled()) {
        vDebug3(logStream) << "Process" << ::getpid() << "forked during a restart of the PHP processes ends" << flush;
        ::_exit(0);
    }
    // The handles inherited from the template stay the template's: closing
    // this process's copies gives nothing back. They are closed only once
    // this process holds the pool semaphore itself, so that a restart
    // signalled from now on cannot finish without it.
    RestartMachinery* inherited = restartMachinery;
    restartMachinery = nullptr;
    // It names the template's process and thread; no thread uses it here.
    HostControl* templateHost = hostControl;
    hostControl = nullptr;
    startMachinery(VTerminationThread::Start::AtOnce);
    if (restartMachinery && !restartMachinery->waitUntilWatching(5000))
        vDebugWarning(logStream) << "Process" << ::getpid() << "does not watch the restart event yet" << flush;
    delete inherited;
    delete templateHost;
    // The template, which serves nothing, ends at SIGTERM as php-cgi does;
    // a process that serves takes the signal as any other.
    watchTerminationSignal();
}

void holdForTemplate()
{
    try {
        chooseNamedObjectsDirectory();
        if (!hostControl)
            hostControl = new UnixHostControl(logStream, markEndAfterRequest);
        restartMachinery = new RestartMachinery(-1, *hostControl, logStream);
        if (!restartMachinery->holdForTemplate()) {
            delete restartMachinery;
            restartMachinery = nullptr;
        }
    } catch (const VException& e) {
        vDebugError(logStream) << "Failed to setup configuration change part:" << e.what() << flush;
    }
    vem_warm_start_end_check(templateShouldEnd);
    vem_warm_start_on_child(startInForkedProcess);
}

zend_result moduleStartup(int moduleNumber)
{
    zend_register_ini_entries(ini_entries, moduleNumber);
    vem::applyToEngineEntries();
    if (utilsSettings.crashDumps || utilsSettings.crashBreaks)
        installCrashFilter(utilsSettings.crashDumps != 0, utilsSettings.crashBreaks != 0);
    openLog();

    // Without the manager nothing the module offers can work; failing here
    // would end the PHP process, so the module stays inert instead.
    if (!zend_get_extension(managerName)) {
        vDebugError(logStream) << "VexoUtils can't be loaded without Vexo Extension Manager" << flush;
        inertia = Inertia::NoManager;
        return SUCCESS;
    }
    if (!sapiSupported(sapi_module.name ? sapi_module.name : "", stdinIsListeningSocket())) {
        inertia = Inertia::SapiUnsupported;
        return SUCCESS;
    }
    inertia = Inertia::None;
    if (!installScriptForkGuard())
        vDebugError(logStream) << "VexoUtils cannot guard the FastCGI sockets against processes that scripts fork"
                               << flush;
    if (vem_warm_start_template()) {
        holdForTemplate();
    } else {
        startMachinery();
        watchTerminationSignal();
    }
    return SUCCESS;
}

void moduleShutdown(int moduleNumber)
{
    if (inertia == Inertia::None)
        stopWatchingTerminationSignal();
    if (backgroundThreads) {
        // A forked process has none of the threads to wait for.
        const bool threadsHere = backgroundThreads->threadsAreHere();
        if (!backgroundThreads->stopAndJoin(2000) && threadsHere)
            vDebugError(logStream) << "VexoUtils: a background thread did not end in time; it is left running" << flush;
        delete backgroundThreads;
        backgroundThreads = nullptr;
    }
    // Objects a thread left running still uses stay alive with it.
    if (restartMachinery)
        restartMachinery->holdUntilExit();
    delete restartMachinery;
    restartMachinery = nullptr;
    zend_unregister_ini_entries(moduleNumber);
    VDebug::unregisterStream(logStream);
    logStream = VDebug::STDERR;
}

} // namespace

extern "C" {

static PHP_MINIT_FUNCTION(vexo_utils)
{
    try {
        return moduleStartup(module_number);
    } catch (...) {
        // Failing would end the process; the module stays inert.
        inertia = Inertia::StartupFailed;
        return SUCCESS;
    }
}

static PHP_MSHUTDOWN_FUNCTION(vexo_utils)
{
    try {
        moduleShutdown(module_number);
    } catch (...) {
    }
    return SUCCESS;
}

static PHP_RINIT_FUNCTION(vexo_utils)
{
    setServingRequest(true);
    processChannelRequestStarted();
    if (inertia == Inertia::None)
        terminationRequestStarted();
    return SUCCESS;
}

static PHP_RSHUTDOWN_FUNCTION(vexo_utils)
{
    // Before the end of the answer goes out: the enabler reads the figures
    // once it has seen the request end.
    processChannelRequestEnded();
    setServingRequest(false);
    return SUCCESS;
}

static ZEND_MODULE_POST_ZEND_DEACTIVATE_D(vexo_utils)
{
    if (inertia == Inertia::None)
        terminationRequestEnded();
    return SUCCESS;
}

static PHP_MINFO_FUNCTION(vexo_utils)
{
    if (inertia != Inertia::None)
        return;
    php_info_print_table_start();
    php_info_print_table_row(2, "VexoUtils", "Running");
    php_info_print_table_end();
}

static zend_module_entry utilsModule = {
    STANDARD_MODULE_HEADER,
    extensionName,
    utilsFunctions,
    PHP_MINIT(vexo_utils),
    PHP_MSHUTDOWN(vexo_utils),
    PHP_RINIT(vexo_utils),
    PHP_RSHUTDOWN(vexo_utils),
    PHP_MINFO(vexo_utils),
    nullptr, // version
    NO_MODULE_GLOBALS,
    ZEND_MODULE_POST_ZEND_DEACTIVATE_N(vexo_utils),
    STANDARD_MODULE_PROPERTIES_EX,
};

static int utilsStartup(zend_extension*)
{
    vem::noteEngineThread();
    if (zend_startup_module(&utilsModule) != SUCCESS)
        zend_error(E_CORE_WARNING, "Vexo Extension Manager: Cannot load %s module", extensionName);
    return SUCCESS;
}

// Asked only by an engine whose API number differs from the one this
// library was compiled for; its structures would not match ours.
static int acceptEngineApi(int apiNumber)
{
    return apiNumber == ZEND_EXTENSION_API_NO ? SUCCESS : FAILURE;
}

static vem::FamilySignature familySignatureRecord = {vem::familySignature, extensionName,
                                                     vem::familySignatureVersion};

ZEND_DLEXPORT zend_extension_version_info extension_version_info = {ZEND_EXTENSION_API_NO, ZEND_EXTENSION_BUILD_ID};

ZEND_DLEXPORT constinit zend_extension zend_extension_entry =
    vem::engineExtensionRecord({extensionName, extensionVersion, makerName, makerUrl, makerCopyright},
                               {.startup = utilsStartup,
                                .apiNumberCheck = acceptEngineApi,
                                // No build-id check: only the build this library was compiled for.
                                .family = &familySignatureRecord});

ZEND_DLEXPORT zend_module_entry* get_module(void)
{
    return &utilsModule;
}

} // extern "C"
