#pragma once

#include <QByteArray>
#include <QList>

#include <cstdint>

class veStatusTable;

// One PHP process as the status table shows it.
struct veStatusProcessInfo
{
    int childPid = 0;
    QByteArray pool;
    int pid = 0;
    QByteArray state;
    double startedAt = 0; // Unix seconds
    uint64_t requests = 0;
    int64_t residentBytes = -1; // -1: unknown
    // Of the current request, or when there is none of the last one.
    QByteArray script;
    QByteArray uri;
    QByteArray client;
    double busyForSeconds = 0; // of the current request; 0 when idle
    double lastDurationSeconds = 0;
    // The current request's time so far while busy, else the last one's.
    double durationSeconds = 0;
    // What the process told of its last ended request; -1: nothing.
    double lastUserCpuSeconds = -1;
    double lastSystemCpuSeconds = -1;
    int64_t lastPeakMemoryBytes = -1;
};

// A pool's template process in one server child: it serves no request; the
// pool's processes are forked from it.
struct veStatusTemplateInfo
{
    int childPid = 0;
    QByteArray pool;
    int pid = 0; // 0 while there is none
    QByteArray state;
    double startedAt = 0; // Unix seconds; 0 while there is none
    int64_t residentBytes = -1;
};

// One pool, summed over every server child.
struct veStatusPoolInfo
{
    QByteArray mimeType;
    int startCount = 0;
    int maxCount = 0; // per child
    int idleTimeout = 0;
    int processes = 0;
    int starting = 0;
    int idle = 0;
    int busy = 0;
    int ending = 0;
    int waiting = 0;
    int maxWaiting = 0; // the most that waited in one child
    uint64_t atMaxWithWaiting = 0;
    uint64_t served = 0;
    uint64_t status503 = 0;
    uint64_t status500 = 0;
    uint64_t slowRequests = 0;
    // The sum over the children of the most processes busy at once in
    // each: an upper bound of the most busy at once in all of them, as
    // the children's peaks need not have been at one moment.
    int maxBusy = 0;
    int maxBusyInChild = 0; // the most busy at once in one child
    // Requests that found no free process and waited for one.
    uint64_t waited = 0;
    double waitedSeconds = 0; // their waits summed
    uint64_t lastMinuteWaited = 0;
    double waitP50Seconds = 0; // of the waits of the last minute
    double waitP99Seconds = 0;
    uint64_t lastMinuteRequests = 0; // in the latency window
    double p50Seconds = 0;
    double p99Seconds = 0;
    // Requests of each of the last 60 whole seconds, oldest first.
    QList<uint32_t> perSecond;
    // p99 of each five-second slice of the last minute, oldest first; 0
    // for a slice without requests.
    QList<double> p99PerSliceSeconds;
};

// What the shared table holds at one moment, merged over the children.
// Children and PHP processes that have ended are left out, even before
// their owner noticed.
struct veStatusSnapshot
{
    double time = 0; // Unix seconds
    QList<int> childPids;
    QList<veStatusPoolInfo> pools;
    QList<veStatusProcessInfo> processes;
    // Pools with warm starts on, one entry per child.
    QList<veStatusTemplateInfo> templates;

    // `nowUs`: the moment, in microseconds of the real-time clock.
    static veStatusSnapshot read(const veStatusTable& table, int64_t nowUs);
    // Reads /proc/<pid> for the resident memory; -1 when the process has
    // gone or cannot be read.
    static int64_t residentBytes(int pid);
};
