#pragma once

#include "veStatusSnapshot.h"

#include <QByteArray>

// The answers of the status handler, each made from one snapshot.
namespace veStatusPage {

// For tools. Schema (version 1); times are Unix seconds, durations seconds:
// {"version":1, "time":T, "children":[PID...],
//  "pools":[{"mimeType", "start", "max", "idleTimeout", "processes",
//            "starting", "idle", "busy", "ending", "waiting", "maxWaiting",
//            "atMaxWithWaiting", "served", "status503", "status500",
//            "lastMinute":{"requests", "p50", "p99",
//                          "perSecond":[60 counts, oldest first],
//                          "p99PerSlice":[12 five-second slices]}}],
//  "processes":[{"child", "pool", "pid", "state", "started", "requests",
//                "residentBytes" (null when unknown), "script", "client",
//                "busyFor", "lastDuration"}]}
QByteArray json(const veStatusSnapshot& snapshot);

// The Prometheus text exposition format (version 0.0.4).
QByteArray metrics(const veStatusSnapshot& snapshot);

// A page for a person: a table per pool, a chart of requests per second
// and p99 over the last minute, reloaded every 5 s.
QByteArray html(const veStatusSnapshot& snapshot);

} // namespace veStatusPage
