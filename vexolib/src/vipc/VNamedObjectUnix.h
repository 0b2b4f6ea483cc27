#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <sys/types.h>

struct VNamedObjectState;

// The Unix implementation behind VNamedSemaphore, VNamedEvent and
// VNamedSegment. Library-internal.
//
// Each object is a file "<kind>.<name>" in the directory of VNamedObjects,
// mapped into every process that holds a handle. A handle is the open file
// holding flock(LOCK_SH); the object's state sits in the mapped header,
// guarded by a process-shared robust mutex and condition variable. Opening
// and closing run under flock(LOCK_EX) on the directory itself, so that a
// closing last holder (which removes the file) and an opener never race. An
// opener that finds no other holder initialises the object afresh, so a
// file left behind by a holder that died is never reused as it was.
//
// Semaphore handles also take one holder slot each, marked by an OFD lock on
// a byte of the file that the kernel drops when the handle's file
// description goes away; units recorded in a slot whose lock is gone are
// given back to the semaphore. Units released through any handle are
// struck from the records, and nothing given back ever raises the count
// beyond the maximum.
//
// An open that finds no other holder, and so starts the object afresh,
// also removes the other files nobody holds any more (their holders died or
// ended without closing); so does exists(). A handle inherited through
// fork() is closed by the child without giving back units or removing the
// file: both stay with the process that opened it.
class VNamedObjectUnix
{
public:
    enum class Kind : std::uint32_t { Semaphore = 1, Event = 2, Segment = 3 };

    // Whether opening may create the object, must create it or must find it.
    enum class Disposition { OpenOrCreate, CreateNew, OpenExisting };

    struct Parameters
    {
        Kind kind;
        Disposition disposition = Disposition::OpenOrCreate;
        mode_t permissions = 0660;
        std::uint64_t dataSize = 0;        // segments
        std::int64_t initialCount = 0;     // semaphores; events: initially set
        std::int64_t maxCount = 0;         // semaphores; events: manual reset
    };

    VNamedObjectUnix(const QString& name, const Parameters& parameters);
    ~VNamedObjectUnix();
    VNamedObjectUnix(const VNamedObjectUnix&) = delete;
    VNamedObjectUnix& operator=(const VNamedObjectUnix&) = delete;

    bool isOk() const { return _state != nullptr; }
    QString errorString() const;
    const QString& name() const { return _name; }
    bool created() const { return _created; }
    // The errno of the latest failure to open (EEXIST, ENOENT, ...), or 0.
    int openErrno() const { return _openErrno; }

    // True when an object of that kind and name is held by some process.
    static bool exists(Kind kind, const QString& name);

    // Semaphores.
    bool acquire(std::uint32_t n, bool blocking);
    bool release(std::uint32_t n);
    std::int64_t currentCount();
    std::int64_t maxCount() const;

    // Events.
    bool setEvent(bool set);
    bool isEventSet();
    bool waitEvent(int timeoutMs);

    // Segments.
    void* data() const { return _data; }
    std::uint64_t dataSize() const;
    bool lockData();
    void unlockData();
    bool previousHolderDied() const { return _previousHolderDied; }

private:
    class StateLocker;

    // Opening, step by step; a step that fails says why through fail().
    bool open(const Parameters& parameters);
    bool acceptNameAndSize(const Parameters& parameters);
    // The directory's descriptor, locked exclusively, or -1.
    int lockDirectory(Kind kind);
    void unlockDirectory(int directoryFd);
    bool openFile(int directoryFd, const Parameters& parameters);
    // `alone`: no other process holds the file.
    bool acceptDisposition(bool alone, Disposition disposition);
    bool startAfresh(int directoryFd, const Parameters& parameters);
    bool reserveFile(mode_t permissions);
    bool mapFile();
    void initialiseState(const Parameters& parameters);
    bool joinHolders(const Parameters& parameters);
    bool takeHandle(const Parameters& parameters);

    void close();
    bool lockRobust(pthread_mutex_t* mutex, const QString& what, bool* ownerDied);
    bool lockState();
    void unlockState();
    // Waits on the condition variable for at most `milliseconds`.
    void waitState(int milliseconds);
    bool claimSlot();
    void giveBack(int slot);
    void debitHeld(std::int64_t units);
    void reclaimUnitsOfDeadHolders();
    void fail(const QString& what, int errorNumber);

    QString _name;
    mutable std::mutex _errorMutex;
    QString _error;
    QByteArray _directory;
    QByteArray _fileName;
    int _fd = -1;
    void* _map = nullptr;
    size_t _mapSize = 0;
    VNamedObjectState* _state = nullptr;
    void* _data = nullptr;
    int _slot = -1;
    pid_t _openerPid = 0;
    bool _created = false;
    int _openErrno = 0;
    bool _previousHolderDied = false;
};
