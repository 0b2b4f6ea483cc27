#include "veApacheStatus.h"

#include "veConfig.h"
#include "veLoggerService.h"
#include "veProcessPoolDescriptor.h"
#include "veStatusPage.h"
#include "veStatusSnapshot.h"
#include "veStatusTable.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

// httpd.h first: the other Apache headers rely on its types.
#include <httpd.h>

#include <ap_mpm.h>
#include <ap_provider.h>
#include <ap_slotmem.h>
#include <http_config.h>
#include <http_log.h>
#include <http_protocol.h>
#include <http_request.h>

APLOG_USE_MODULE(vexo_enabler);

namespace {

constexpr const char* SlotMemoryName = "vexo-enabler-status";

// Made in the parent and inherited by every child: the regions' addresses
// and the table's shape.
std::vector<void*> g_regions;
veStatus::Geometry g_geometry;

// The child's own.
std::unique_ptr<veStatusTable> g_table;
QList<std::pair<QByteArray, veStatus::PoolSlot*>> g_poolSlots;

// The pools' MIME types in the order the pool maintainer starts them.
QList<QByteArray> poolTypes(const veConfig& config)
{
    QList<QByteArray> types = config.poolDescriptors().keys();
    std::sort(types.begin(), types.end());
    return types;
}

} // namespace

namespace veApacheStatus {

void create(apr_pool_t* pconf, server_rec* s, const veConfig* config)
{
    g_regions.clear();
    g_geometry = {};
    if (!config)
        return;
    auto* provider = static_cast<const ap_slotmem_provider_t*>(
        ap_lookup_provider(AP_SLOTMEM_PROVIDER_GROUP, "shm", AP_SLOTMEM_PROVIDER_VERSION));
    if (!provider) {
        ap_log_error(APLOG_MARK, APLOG_INFO, 0, s,
                     "Vexo Enabler: no shared slot memory (load slotmem_shm_module); the status table is off.");
        return;
    }
    int limit = 0;
    if (ap_mpm_query(AP_MPMQ_HARD_LIMIT_DAEMONS, &limit) != APR_SUCCESS || limit < 1)
        limit = 1;
    // Twice the children: after a graceful restart the old generation's
    // children keep their regions until their last request ends.
    const int children = 2 * limit;
    veStatus::Geometry geometry;
    geometry.children = children;
    geometry.pools = static_cast<int>(config->poolDescriptors().size());
    // Each process may overlap with its successor (one that retires, or was
    // asked to end, is still there while the next starts).
    int processes = 0;
    for (const veProcessPoolDescriptor* pool : config->poolDescriptors())
        processes += 2 * (pool->startCount() + pool->extraCount()) + 2;
    geometry.processes = processes;

    ap_slotmem_instance_t* instance = nullptr;
    const apr_status_t created = provider->create(&instance, SlotMemoryName, geometry.childSize(),
                                                  static_cast<unsigned int>(children), 0, pconf);
    if (created != APR_SUCCESS || !instance) {
        ap_log_error(APLOG_MARK, APLOG_ERR, created, s,
                     "Vexo Enabler cannot create its status table (%d regions of %lu bytes); the status table is off.",
                     children, static_cast<unsigned long>(geometry.childSize()));
        return;
    }
    std::vector<void*> regions;
    for (int i = 0; i < children; ++i) {
        void* region = nullptr;
        // The fields are 8-byte atomics.
        if (provider->dptr(instance, static_cast<unsigned int>(i), &region) != APR_SUCCESS || !region ||
            reinterpret_cast<uintptr_t>(region) % alignof(std::atomic<int64_t>) != 0) {
            ap_log_error(APLOG_MARK, APLOG_ERR, 0, s,
                         "Vexo Enabler cannot use its status table (region %d unusable); the status table is off.", i);
            return;
        }
        regions.push_back(region);
    }
    g_regions = std::move(regions);
    g_geometry = geometry;
}

void childStarts(server_rec* s, const veConfig& config)
{
    g_poolSlots.clear();
    if (g_regions.empty())
        return;
    // The configuration the child read may differ from the one the table
    // was sized for only if the file changed in between: then the table
    // stays off until the next restart.
    const QList<QByteArray> types = poolTypes(config);
    if (types.size() != g_geometry.pools) {
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, s,
                     "Vexo Enabler: the configuration changed since the server started; the status table is off "
                     "until the next restart.");
        return;
    }
    auto table = std::make_unique<veStatusTable>(g_regions, g_geometry);
    if (!table->claim(static_cast<int>(::getpid()), types)) {
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, s,
                     "Vexo Enabler: every region of the status table is taken; this child is not shown.");
        return;
    }
    for (qsizetype i = 0; i < types.size(); ++i)
        g_poolSlots.append({types[i], table->ownPool(static_cast<int>(i))});
    g_table = std::move(table);
    veStatusTable::setCurrent(g_table.get());
}

void childEnds()
{
    veStatusTable::setCurrent(nullptr);
    g_poolSlots.clear();
    if (g_table)
        g_table->release();
    g_table.reset();
}

veStatus::PoolSlot* poolSlot(const char* mimeType)
{
    if (!mimeType)
        return nullptr;
    for (const auto& [type, slot] : std::as_const(g_poolSlots)) {
        if (type == mimeType)
            return slot;
    }
    return nullptr;
}

void requestEnded(veStatus::PoolSlot* slot, int status, int64_t requestTimeUs)
{
    const int64_t now = apr_time_now();
    slot->recordRequest(status, std::max<int64_t>(0, now - requestTimeUs), now);
}

int handle(request_rec* r)
{
    if (!r->handler || std::strcmp(r->handler, HandlerName) != 0)
        return DECLINED;
    r->allowed = AP_METHOD_BIT << M_GET;
    if (r->method_number != M_GET)
        return HTTP_METHOD_NOT_ALLOWED;
    if (g_regions.empty()) {
        ap_set_content_type(r, "text/plain; charset=utf-8");
        ap_rputs("The status table is off: the server has no shared slot memory (slotmem_shm_module).\n", r);
        return OK;
    }
    // Any child can read the table, also one whose own pools did not start.
    const veStatusTable table(g_regions, g_geometry);
    const veStatusSnapshot snapshot = veStatusSnapshot::read(table, apr_time_now());
    const char* query = r->args ? r->args : "";
    QByteArray body;
    if (!std::strcmp(query, "json")) {
        ap_set_content_type(r, "application/json");
        body = veStatusPage::json(snapshot);
    } else if (!std::strcmp(query, "metrics")) {
        ap_set_content_type(r, "text/plain; version=0.0.4; charset=utf-8");
        body = veStatusPage::metrics(snapshot);
    } else {
        ap_set_content_type(r, "text/html; charset=utf-8");
        body = veStatusPage::html(snapshot);
    }
    apr_table_setn(r->headers_out, "Cache-Control", "no-store");
    if (!r->header_only)
        ap_rwrite(body.constData(), static_cast<int>(body.size()), r);
    return OK;
}

} // namespace veApacheStatus
