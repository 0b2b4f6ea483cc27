// The Apache module: the VexoEnablerConfig directive, the hooks that build
// and take down the enabler in each Apache child process, and the content
// handler that serves PHP scripts through the process pools.

#include "veApacheRequestState.h"
#include "veApacheStatus.h"
#include "veContext.h"
#include "veLoggerService.h"
#include "veRequest.h"
#include "veRequestCreator.h"
#include "veRequestProcessor.h"
#include "veXMLConfigParser.h"
#include "veConfig.h"
#include "veProcessPoolDescriptor.h"
#include "veStatusTable.h"
#include "vePlatformToolkit.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <csignal>
#include <cstring>
#include <strings.h>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

// httpd.h first: the other Apache headers rely on its types.
#include <httpd.h>

#include <apr_buckets.h>
#include <apr_strings.h>
#include <apr_tables.h>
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

// The enabler's configuration as the configuration pass read it, for
// post_config; released with the configuration pool, so that each pass (and
// each restart) reads the file afresh. A raw pointer: the children inherit
// it and must not free it at exit.
veConfig* g_checkedConfig = nullptr;

apr_status_t releaseCheckedConfig(void*)
{
    delete g_checkedConfig;
    g_checkedConfig = nullptr;
    return APR_SUCCESS;
}

// Reads the file the children will read, in every configuration pass, the
// one of `apache2 -t` included: a file they would refuse stops the check,
// the start or the restart with the reason on the standard error stream (or
// in the error log once the server runs), instead of children that answer
// every request with 500. Without the directive there is nothing to read;
// the children report that.
int checkConfig(apr_pool_t* pconf, apr_pool_t*, apr_pool_t*, server_rec*)
{
    releaseCheckedConfig(nullptr);
    if (!g_configPath)
        return OK;
    veXMLConfigParser parser;
    std::unique_ptr<veConfig> config = parser.parse(g_configPath);
    if (!config) {
        const QByteArray reason = parser.errorText();
        ap_log_error(APLOG_MARK, APLOG_STARTUP | APLOG_EMERG, 0, nullptr,
                     "Vexo Enabler cannot load because of a problem in its configuration file: %s",
                     reason.isEmpty() ? "Unknown Exception" : reason.constData());
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    g_checkedConfig = config.release();
    apr_pool_cleanup_register(pconf, nullptr, releaseCheckedConfig, apr_pool_cleanup_null);
    return OK;
}

// The socket directories of the pools: each pool's own, and the default
// one for pools that name none. Read from the configuration in the parent,
// which the children read again for themselves; without a configuration
// there is no directory to make.
struct SocketDirectories
{
    QList<QByteArray> own;
    bool needsDefault = false;
};

SocketDirectories socketDirectories(const veConfig* config)
{
    SocketDirectories result;
    if (!config)
        return result;
    for (const veProcessPoolDescriptor* pool : config->poolDescriptors()) {
        if (pool->ipcDir().isEmpty())
            result.needsDefault = true;
        else if (!result.own.contains(pool->ipcDir()))
            result.own.append(pool->ipcDir());
    }
    return result;
}

// The user the children run as: the configured one when the server starts
// as root, otherwise the server's own.
uid_t childUser()
{
    return ::geteuid() == 0 ? ap_unixd_config.user_id : ::geteuid();
}

// Removes what children that died without cleaning up (killed, crashed)
// left in the socket directories.
void sweepSocketDirectories(const QList<QByteArray>& directories)
{
    for (const QByteArray& directory : directories)
        vePlatformToolkit::removeDeadChildren(directory, childUser());
}

QList<QByteArray> g_sweptDirectories;

apr_status_t sweepAtStop(void*)
{
    sweepSocketDirectories(g_sweptDirectories);
    return APR_SUCCESS;
}

// The default socket directory is made here, while the server is still
// root, and given to the user the children run as; only when a pool needs
// it.
int postConfig(apr_pool_t* pconf, apr_pool_t*, apr_pool_t*, server_rec* s)
{
    const char* dir = ap_runtime_dir_relative(pconf, "vexo-enabler");
    // Read and checked in this pass already.
    const veConfig* config = g_checkedConfig;
    const SocketDirectories directories = socketDirectories(config);
    veApacheStatus::create(pconf, s, config);
    g_ipcDirectory = dir ? QByteArray(dir) : QByteArray();
    g_sweptDirectories = directories.own;
    if (dir && directories.needsDefault) {
        QByteArray error;
        if (!vePlatformToolkit::prepareSocketDirectory(g_ipcDirectory, ap_unixd_config.user_id, ap_unixd_config.group_id, error))
            ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "Vexo Enabler cannot prepare its socket directory: %s",
                         error.constData());
        g_sweptDirectories.append(g_ipcDirectory);
    }
    sweepSocketDirectories(g_sweptDirectories);
    apr_pool_cleanup_register(pconf, nullptr, sweepAtStop, apr_pool_cleanup_null);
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
    veApacheStatus::childEnds();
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

void childInit(apr_pool_t* pchild, server_rec* s)
{
    apr_pool_cleanup_register(pchild, nullptr, childExit, apr_pool_cleanup_null);
    g_shuttingDown = false;
    // A child that replaces one that was killed or crashed clears what that
    // one left, so a crashing child leaves one directory at most.
    sweepSocketDirectories(g_sweptDirectories);

    if (!g_configPath) {
        VE_LOG(VE_LOG_ERROR, "Error reading cofiguration file location from the Apache configuration file.");
        return;
    }
    veXMLConfigParser parser;
    std::unique_ptr<veConfig> config = parser.parse(g_configPath);
    if (!config) {
        VE_LOG(VE_LOG_ERROR, "Vexo Enabler cannot load because of a problem in its configuration file: %s",
               parser.errorText().constData());
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, s,
                     "Vexo Enabler cannot load because of a problem in its configuration file: %s",
                     parser.errorText().constData());
        return;
    }
    // The pools publish themselves in the status table as they start.
    veApacheStatus::childStarts(s, *config);
    g_context = new veContext(g_ipcDirectory);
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

// The client connection's I/O time-out as Apache set it; the request bounds
// it by its own deadline while it runs and puts it back at the end.
class ClientTimeout
{
public:
    explicit ClientTimeout(request_rec* r) : m_socket(ap_get_conn_socket(r->connection))
    {
        if (m_socket && apr_socket_timeout_get(m_socket, &m_saved) != APR_SUCCESS)
            m_socket = nullptr;
    }
    ~ClientTimeout()
    {
        if (m_socket)
            apr_socket_timeout_set(m_socket, m_saved);
    }
    ClientTimeout(const ClientTimeout&) = delete;
    ClientTimeout& operator=(const ClientTimeout&) = delete;

private:
    apr_socket_t* m_socket;
    apr_interval_time_t m_saved = 0;
};

// A script's headers on an answer that Apache replaces with its own error
// page: Apache keeps only the error headers, so they move there (an
// authentication challenge, a cookie, Retry-After, Allow, Location).
void keepScriptHeaders(request_rec* r)
{
    const apr_array_header_t* headers = apr_table_elts(r->headers_out);
    const auto* entries = reinterpret_cast<const apr_table_entry_t*>(headers->elts);
    for (int i = 0; i < headers->nelts; ++i) {
        const char* name = entries[i].key;
        // These describe the script's body, which is not sent.
        if (!name || !strcasecmp(name, "Content-Length") || !strcasecmp(name, "Transfer-Encoding") ||
            !strcasecmp(name, "Content-Encoding") || !strcasecmp(name, "Content-Range"))
            continue;
        apr_table_add(r->err_headers_out, name, entries[i].val);
    }
    apr_table_clear(r->headers_out);
}

// Ends an answer whose body was cut short: the error bucket makes Apache
// leave out the closing chunk and close the connection, so the client sees
// a broken transfer rather than a complete one, and nothing caches it.
void endBrokenResponse(request_rec* r, int status)
{
    conn_rec* c = r->connection;
    r->no_cache = 1;
    if (r->main)
        r->main->no_cache = 1;
    c->keepalive = AP_CONN_CLOSE;
    apr_bucket_brigade* brigade = apr_brigade_create(r->pool, c->bucket_alloc);
    APR_BRIGADE_INSERT_TAIL(brigade, ap_bucket_error_create(HTTP_BAD_GATEWAY, nullptr, r->pool, c->bucket_alloc));
    APR_BRIGADE_INSERT_TAIL(brigade, apr_bucket_eos_create(c->bucket_alloc));
    ap_pass_brigade(r->output_filters, brigade);
    // The access log shows the failure, not the status the headers had.
    r->status = status;
}

int finishResponse(veApacheRequestState& state, int status)
{
    request_rec* r = state.r;
    // Apache has answered already; ap_die leaves the answer alone.
    if (state.answeredByApache)
        return AP_FILTER_ERROR;
    switch (state.outcome) {
    case veRequestOutcome::Served:
        if (state.responseSent)
            return OK;
        // No body: Apache sends its own page for an error status.
        if (status >= 400 && status <= 599) {
            keepScriptHeaders(r);
            return status;
        }
        return OK;
    case veRequestOutcome::FailedBeforeOutput:
        // Nothing went out yet, and nothing may be flushed: a flush would
        // send the headers under the status the request had so far.
        return status >= 400 && status <= 599 ? status : HTTP_INTERNAL_SERVER_ERROR;
    case veRequestOutcome::FailedAfterOutput:
        endBrokenResponse(r, status >= 400 && status <= 599 ? status : HTTP_INTERNAL_SERVER_ERROR);
        return OK;
    }
    return HTTP_INTERNAL_SERVER_ERROR;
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
    // A body without its length (chunked, or HTTP/2 without Content-Length)
    // is taken too: the request reads it whole before passing it on.
    if (const int status = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK); status != OK)
        return status;

    ap_add_common_vars(r);
    ap_add_cgi_vars(r);
    char** environment = ap_create_environment(r->pool, r->subprocess_env);

    // Looked up now: the script's answer replaces the content type.
    veStatus::PoolSlot* statusSlot = veApacheStatus::poolSlot(r->content_type);
    veApacheRequestState state(r);
    const ClientTimeout clientTimeout(r);
    veWorkerThreadPool* workers = g_context->isAsynchronous() ? g_context->workerThreadPool() : nullptr;
    veRequest* request = g_context->requestCreator()->createRequest(&state, environment, workers);
    if (!request) {
        if (statusSlot)
            veApacheStatus::requestEnded(statusSlot, HTTP_INTERNAL_SERVER_ERROR, r->request_time);
        return HTTP_INTERNAL_SERVER_ERROR;
    }

    int status = veRequestProcessor::instance().process(request, workers != nullptr);
    if (status == veRequestProcessor::Queued)
        status = state.completion->waitUntilFinished();
    const int result = finishResponse(state, status);
    if (statusSlot)
        veApacheStatus::requestEnded(statusSlot, result == OK ? r->status : result, r->request_time);
    return result;
}

void registerHooks(apr_pool_t*)
{
    // Threads and processes go through the platform from the first one on.
    vePlatformToolkit::install();
    ap_hook_pre_config(preConfig, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_check_config(checkConfig, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_config(postConfig, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_init(childInit, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_stopping(childStopping, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_handler(handler, nullptr, nullptr, APR_HOOK_LAST);
    ap_hook_handler(veApacheStatus::handle, nullptr, nullptr, APR_HOOK_MIDDLE);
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
