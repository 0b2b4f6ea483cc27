// The Apache module: the VexoEnablerConfig directive, the hooks that build
// and take down the enabler in each Apache child process, and the content
// handler that serves PHP scripts through the process pools.

#include "veApacheRequestState.h"
#include "veContext.h"
#include "veLoggerService.h"
#include "veRequest.h"
#include "veRequestCreator.h"
#include "veRequestProcessor.h"
#include "veUnixProcessConnection.h"
#include "veXMLConfigParser.h"
#include "veConfig.h"

#include <QByteArray>

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

// httpd.h first: the other Apache headers rely on its types.
#include <httpd.h>

#include <apr_strings.h>
#include <http_config.h>
#include <http_core.h>
#include <http_log.h>
#include <http_protocol.h>
#include <http_request.h>
#include <mpm_common.h>
#include <unixd.h>
#include <util_script.h>

extern "C" {
extern __attribute__((visibility("default"))) module vexo_enabler_module;
}

APLOG_USE_MODULE(vexo_enabler);

namespace {

constexpr const char* HandlerName = "vexo-enabler-script";
constexpr const char* DirectiveName = "VexoEnablerConfig";

// Per server process. The configuration path lives in the configuration
// pool and is forgotten before each configuration pass; the rest belongs to
// the child process.
const char* g_configPath = nullptr;
QByteArray g_ipcDirectory;
bool g_initialised = false;
std::atomic<bool> g_shuttingDown{false};
veContext* g_context = nullptr;

const char* setConfigPath(cmd_parms* cmd, void*, const char* path)
{
    if (const char* error = ap_check_cmd_context(cmd, GLOBAL_ONLY))
        return error;
    if (g_configPath)
        return apr_psprintf(cmd->pool, "%s %s: already defined as \"%s\"", cmd->cmd->name, path, g_configPath);
    g_configPath = ap_server_root_relative(cmd->pool, path);
    if (!g_configPath)
        return apr_psprintf(cmd->pool, "%s %s: not a valid path", cmd->cmd->name, path);
    return nullptr;
}

int preConfig(apr_pool_t*, apr_pool_t*, apr_pool_t*)
{
    g_configPath = nullptr;
    return OK;
}

// The sockets' directory is made here, while the server is still root, and
// given to the user the children run as.
int postConfig(apr_pool_t* pconf, apr_pool_t*, apr_pool_t*, server_rec* s)
{
    const char* dir = ap_runtime_dir_relative(pconf, "vexo-enabler");
    if (!dir)
        return OK;
    g_ipcDirectory = dir;
    if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
        ap_log_error(APLOG_MARK, APLOG_ERR, errno, s, "Vexo Enabler cannot create its socket directory %s", dir);
        return OK;
    }
    if (::geteuid() == 0 && ::chown(dir, ap_unixd_config.user_id, ap_unixd_config.group_id) != 0)
        ap_log_error(APLOG_MARK, APLOG_ERR, errno, s, "Vexo Enabler cannot hand its socket directory %s to the server user",
                     dir);
    ::chmod(dir, 0700);
    return OK;
}

apr_status_t childExit(void*)
{
    g_shuttingDown = true;
    g_initialised = false;
    if (g_context) {
        g_context->shutdown();
        delete g_context;
        g_context = nullptr;
    }
    return APR_SUCCESS;
}

// Called when the child begins to stop, before Apache waits for the
// threads serving requests. A graceful stop lets running requests finish.
// Any other stop gives the child only a few seconds before it is killed, so
// the PHP processes are asked to end now: a script still running would
// otherwise hold its request thread, and with it the child, until its
// request time-out.
void childStopping(apr_pool_t*, int graceful)
{
    if (graceful)
        return;
    g_shuttingDown = true;
    if (g_context)
        g_context->askPhpProcessesToEnd();
}

void childInit(apr_pool_t* pchild, server_rec*)
{
    apr_pool_cleanup_register(pchild, nullptr, childExit, apr_pool_cleanup_null);
    g_shuttingDown = false;

    if (!g_configPath) {
        VE_LOG(VE_LOG_ERROR, "Error reading cofiguration file location from the Apache configuration file.");
        return;
    }
    veXMLConfigParser parser;
    std::unique_ptr<veConfig> config = parser.parse(g_configPath);
    if (!config) {
        VE_LOG(VE_LOG_ERROR, "Vexo Enabler cannot load because of a problem in its configuration file: %s",
               parser.errorText().constData());
        return;
    }
    if (!g_ipcDirectory.isEmpty())
        veUnixProcessConnection::setDefaultIpcDirectory(g_ipcDirectory);

    g_context = new veContext();
    QByteArray reason;
    if (!g_context->initialise(std::move(config), reason)) {
        VE_LOG(VE_LOG_ERROR, "Vexo Enabler cannot start: %s", reason.constData());
        return;
    }
    // A server that collects every child itself would take the exit status
    // of PHP processes away from the enabler.
    struct sigaction child;
    if (::sigaction(SIGCHLD, nullptr, &child) == 0 &&
        (child.sa_handler == SIG_IGN || (child.sa_flags & SA_NOCLDWAIT)))
        VE_LOG(VE_LOG_WARNING, "SIGCHLD is ignored in this server process: exit statuses of PHP processes will be "
                               "reported as unknown.");
    g_initialised = true;
}

int handler(request_rec* r)
{
    if (!r->handler || std::strcmp(r->handler, HandlerName) != 0)
        return DECLINED;
    // From here on the request is ours: declining would let Apache send the
    // script's source.
    if (g_shuttingDown)
        return HTTP_SERVICE_UNAVAILABLE;
    if (!r->content_type) {
        VE_LOG(VE_LOG_ERROR,
               "Bad content type found for \"%s\" handler. Missing \"AddType\" directive in the Apache conf file.",
               r->handler);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    if (!g_initialised || !g_context || !g_context->requestCreator())
        return HTTP_INTERNAL_SERVER_ERROR;
    if (r->finfo.filetype == APR_NOFILE)
        return HTTP_NOT_FOUND;
    if (const int status = ap_setup_client_block(r, REQUEST_CHUNKED_ERROR); status != OK)
        return status;

    ap_add_common_vars(r);
    ap_add_cgi_vars(r);
    char** environment = ap_create_environment(r->pool, r->subprocess_env);

    veApacheRequestState state(r);
    veWorkerThreadPool* workers = g_context->isAsynchronous() ? g_context->workerThreadPool() : nullptr;
    veRequest* request = g_context->requestCreator()->createRequest(&state, environment, workers);
    if (!request)
        return HTTP_INTERNAL_SERVER_ERROR;

    int status = veRequestProcessor::instance().process(request, workers != nullptr);
    if (status == veRequestProcessor::Queued)
        status = state.waitUntilFinished();
    if (state.responseSent) {
        ap_rflush(r);
        // The client got a partial answer under a success status: closing
        // the connection is the only way left to tell it so.
        if (status >= 500)
            r->connection->keepalive = AP_CONN_CLOSE;
        return OK;
    }
    // Nothing went out yet, and nothing may be flushed: a flush would send
    // the headers under the status the request had so far (200 when PHP
    // never answered), with Apache's error page then behind them.
    return status >= 400 && status <= 599 ? status : OK;
}

void registerHooks(apr_pool_t*)
{
    ap_hook_pre_config(preConfig, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_config(postConfig, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_init(childInit, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_stopping(childStopping, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_handler(handler, nullptr, nullptr, APR_HOOK_LAST);
}

// Apache declares directive functions without parameters; the cast through
// a plain function pointer keeps the compiler's cast check quiet.
const command_rec commands[] = {
    {DirectiveName, reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(setConfigPath)), nullptr, RSRC_CONF, TAKE1,
     nullptr},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

} // namespace

extern "C" {
module vexo_enabler_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    MODULE_MAGIC_NUMBER_MINOR,
    -1,
    "mod_vexo_enabler.c",
    nullptr,
    nullptr,
    MODULE_MAGIC_COOKIE,
    nullptr,
    nullptr, // per-directory configuration
    nullptr,
    nullptr, // per-server configuration
    nullptr,
    commands,
    registerHooks,
    AP_MODULE_FLAG_NONE,
};
}
