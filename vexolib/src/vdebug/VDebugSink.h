#pragma once

#include "VDebug.h"

#include <QByteArray>

#include <atomic>
#include <sys/types.h>

class VMutex;

// One output of VDebug: a file descriptor with its threshold, stream name and
// rotation settings. Library-internal; owned by VDebug's sink table.
//
// write() is safe from several threads: on a regular file it runs under the
// sink lock, holds a shared flock(2) on the file for the write, and rotates
// under an exclusive one, so other processes logging to the same file never
// lose a line to a rotation. A file renamed or removed under the sink (by a
// periodic rotator, or by hand) is created anew at its path before the next
// line is written.
class VDebug::VDebugSink
{
public:
    // A sink on an inherited descriptor (standard output or error); never
    // rotates and is never closed.
    VDebugSink(int fd, debug_level_t threshold);
    ~VDebugSink();

    VDebugSink(const VDebugSink&) = delete;
    VDebugSink& operator=(const VDebugSink&) = delete;

    // Opens `fileName` for appending (created 0666 less the umask, close-on-
    // exec); null when it cannot be opened.
    static VDebugSink* openFile(const char* fileName, const QByteArray& name,
                                debug_level_t threshold);
    // The shared placeholder that stands in for unregistered streams: it has
    // no file and discards what is written to it.
    static VDebugSink* placeholder();

    bool isFree() const { return _free; }
    // The descriptor written to; -1 on a placeholder.
    int fd() const { return _fd; }
    const QByteArray& name() const { return _name; }
    const QByteArray& path() const { return _path; }
    debug_level_t threshold() const { return _threshold.load(std::memory_order_relaxed); }
    void setThreshold(debug_level_t level) { _threshold.store(level, std::memory_order_relaxed); }

    // 0 disables rotation; only sinks on regular files rotate.
    void setRotationSize(qint64 bytes);
    qint64 rotationSize() const { return _rotationSize.load(std::memory_order_relaxed); }

    // Writes `text` (which ends with its newline) with one write(2), then
    // rotates the file when it has grown beyond the rotation size.
    void write(const QByteArray& text);

    // Around a fork: the forking thread holds the sink lock, so that no
    // other thread is in the middle of a write when the process is copied.
    // The parent then unlocks it; the child, whose thread has another id
    // than the lock's holder, cannot, and gets it afresh instead.
    void lockForFork();
    void unlockInParentAfterFork();
    void renewInChildAfterFork();

private:
    VDebugSink();

    void reopenAfterFork();
    void reopenIfMoved();
    void rememberFile();
    void rotateIfNeeded();
    bool rotate();
    QByteArray backupPath() const;

    std::atomic<debug_level_t> _threshold{ERROR};
    int _fd = -1;
    QByteArray _name;
    QByteArray _path;
    bool _regularFile = false;
    std::atomic<qint64> _rotationSize{0};
    bool _free = false;
    VMutex* _lock = nullptr;
    pid_t _openerPid = 0;
    dev_t _device = 0;
    ino_t _inode = 0;
};
