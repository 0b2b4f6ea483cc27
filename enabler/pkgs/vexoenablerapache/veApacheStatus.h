#pragma once

#include <QByteArray>
#include <QList>

#include <cstdint>

struct apr_pool_t;
struct request_rec;
struct server_rec;
class veConfig;

namespace veStatus {
struct PoolSlot;
}

// The live status table in Apache's shared slot memory, and the handler
// that shows it. The table is made in the parent after each configuration
// pass; each child claims its region at start and gives it back at exit.
namespace veApacheStatus {

constexpr const char* HandlerName = "vexo-enabler-status";

// Makes the table, sized for the configuration (null when unreadable: no
// table) and the MPM's most children. Without the "shm" slot memory
// provider (module slotmem_shm) there is no table, which is logged.
void create(apr_pool_t* pconf, server_rec* s, const veConfig* config);

// In the child, before the pools start: claims a region and publishes the
// pools. Does nothing without a table.
void childStarts(server_rec* s, const veConfig& config);
// In the child, after the pools stopped.
void childEnds();

// The pool slot of this child for the MIME type, for the request handler;
// null without a table.
veStatus::PoolSlot* poolSlot(const char* mimeType);
// Counts a finished request of the pool: its status and its time since the
// request was read.
void requestEnded(veStatus::PoolSlot* slot, int status, int64_t requestTimeUs);

// The handler: DECLINED unless the request is for it.
int handle(request_rec* r);

} // namespace veApacheStatus
