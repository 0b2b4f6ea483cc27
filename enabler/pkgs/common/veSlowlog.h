#pragma once

#include "veLogFile.h"

#include <QByteArray>
#include <QDateTime>

#include <cstdint>
#include <memory>
#include <mutex>

namespace veStatus {
struct PoolSlot;
}

// What the slow log says about one request that ran too long.
struct veSlowRequest
{
    QByteArray pool; // the pool's MIME type
    int pid = 0;
    uint64_t number = 0; // the process's count of its requests
    int64_t elapsedUs = 0;
    QByteArray method;
    QByteArray uri;
    QByteArray script;
};

// One entry: a head line with the time (as the enabler's log shows it),
// pool, pid, request number, elapsed time, method and URI; the script; the
// stack's lines, innermost frame first, or why there is no stack; a blank
// line. Control characters of the request's texts are shown as \xNN, so
// that no request can add a line of its own.
QByteArray veFormatSlowRequest(const QDateTime& when, const veSlowRequest& request, const QByteArray& stack,
                               const QByteArray& noStackReason);

// A slow log file, opened on its first entry and kept open while its path
// names it (a file renamed away is followed by a new one). Every entry is
// one write on an append-mode descriptor, so that the server's processes
// may share the file. An empty path writes to standard error instead.
class veSlowlog
{
public:
    explicit veSlowlog(const QByteArray& path) : m_path(path) {}

    const QByteArray& path() const { return m_path; }
    // False when the file cannot be opened or written; the enabler's log
    // says so once.
    bool write(const QByteArray& entry);

private:
    QByteArray m_path;
    std::mutex m_lock;
    veLogFile m_file;
    bool m_failureLogged = false;
};

// A pool's slow-log settings, as its processes' watcher needs them.
struct veSlowlogTarget
{
    QByteArray pool;
    int64_t timeoutUs = 0; // 0: off
    std::shared_ptr<veSlowlog> log;
    veStatus::PoolSlot* statusSlot = nullptr; // counts the slow requests; may be null
};
