#pragma once

#include "veStatusSnapshot.h"

#include <QByteArray>

// The answers of the status handler, each made from one snapshot.
namespace veStatusPage {

// For tools. Schema (version 1); times are Unix seconds, durations seconds,
// a figure that is unknown is null:
// {"version":1, "time":T, "children":[PID...],
//  "pools":[{"mimeType", "start", "max", "idleTimeout", "processes",
//            "starting", "idle", "busy", "ending", "waiting", "maxWaiting",
//            "atMaxWithWaiting", "served", "status503", "status500",
//            "slowRequests",
//            "maxBusy" (the sum of each child's most busy at once: an
//                       upper bound), "maxBusyInChild",
//            "waited" (requests that waited for a free process),
//            "waitedSeconds" (their waits summed),
//            "lastMinute":{"requests", "p50", "p99",
//                          "perSecond":[60 counts, oldest first],
//                          "p99PerSlice":[12 five-second slices],
//                          "waited", "waitP50", "waitP99"}}],
//  "processes":[{"child", "pool", "pid", "state", "started", "requests",
//                "residentBytes", "script", "uri", "client" (of the
//                current request, or when idle of the last one), "busyFor",
//                "lastDuration", "duration" (busyFor while busy, else
//                lastDuration), "lastCpu", "lastCpuUser", "lastCpuSystem",
//                "lastPeakMemoryBytes" (of the last ended request)}],
//  "templates":[{"child", "pool", "pid", "state", "started",
//                "residentBytes"}]}
QByteArray json(const veStatusSnapshot& snapshot);

// The Prometheus text exposition format (version 0.0.4).
QByteArray metrics(const veStatusSnapshot& snapshot);

// A page for a person: a table per pool, a chart of requests per second
// and p99 over the last minute, reloaded every 5 s.
QByteArray html(const veStatusSnapshot& snapshot);

} // namespace veStatusPage
