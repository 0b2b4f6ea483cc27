#include "VNamedObjectUnix.h"

#include "SystemError.h"
#include "VNamedObjects.h"

#include <QFile>

#include <algorithm>
#include <limits>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t kMagic = 0x56584f32;
constexpr int kSlots = 1024;
// Holder slot i is marked by an OFD lock on byte kSlotLockBase + i, far
// beyond the mapped part of the file.
constexpr off_t kSlotLockBase = off_t(1) << 40;
// Waits wake up at least this often to give back units of dead holders.
constexpr int kPollMs = 100;

const char* kindPrefix(VNamedObjectUnix::Kind kind)
{
    switch (kind) {
    case VNamedObjectUnix::Kind::Semaphore:
        return "sem.";
    case VNamedObjectUnix::Kind::Event:
        return "event.";
    case VNamedObjectUnix::Kind::Segment:
        return "shm.";
    }
    return "obj.";
}

size_t roundToPages(size_t size)
{
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

// The whole size of an object's file (header and data, in pages), or false
// when it cannot be represented as a file size.
bool fileSizeFor(std::uint64_t dataSize, size_t headerSize, size_t* total)
{
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint64_t rounded = 0;
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(dataSize, page - 1, &rounded))
        return false;
    rounded = rounded / page * page;
    if (__builtin_add_overflow(rounded, static_cast<std::uint64_t>(headerSize), &sum)
        || sum > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())
        || sum > std::numeric_limits<size_t>::max())
        return false;
    *total = static_cast<size_t>(sum);
    return true;
}

QString userName(uid_t uid)
{
    struct passwd entry{};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QString();
}

bool isObjectFile(const char* name)
{
    return std::strncmp(name, "sem.", 4) == 0 || std::strncmp(name, "event.", 6) == 0
           || std::strncmp(name, "shm.", 4) == 0;
}

// Removes the objects' files that no process holds any more: those left by
// holders that died or ended without closing their handles. REQUIRES: the
// directory lock held, so that no opener is between creating a file and
// taking its shared lock.
void sweepUnheldFiles(int directoryFd)
{
    const int listFd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return;
    DIR* listing = ::fdopendir(listFd);
    if (!listing) {
        ::close(listFd);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if (!isObjectFile(entry->d_name))
            continue;
        const int fd = ::openat(directoryFd, entry->d_name,
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
            && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(directoryFd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(listing);
}

void lockFile(int fd, int operation)
{
    while (::flock(fd, operation) != 0 && errno == EINTR) {
    }
}

timespec deadlineAfter(int milliseconds)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = now.tv_nsec + static_cast<long long>(milliseconds % 1000) * 1000000;
    now.tv_sec += milliseconds / 1000 + ns / 1000000000;
    now.tv_nsec = static_cast<long>(ns % 1000000000);
    return now;
}

long long monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool slotLock(int fd, int slot, short type, int command)
{
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kSlotLockBase + slot;
    lock.l_len = 1;
    return ::fcntl(fd, command, &lock) == 0 && (command != F_OFD_GETLK || lock.l_type == F_UNLCK);
}

// Opens the objects' directory, creating it when missing, and checks that it
// is a private directory of this user. -1 with `error` set otherwise.
int openDirectory(const QByteArray& path, QString* error)
{
    const QString shown = QFile::decodeName(path);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("cannot create the named objects directory %1: %2")
                     .arg(shown, systemErrorText(errno));
        return -1;
    }
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("cannot open the named objects directory %1: %2")
                     .arg(shown, systemErrorText(errno));
        return -1;
    }
    struct stat st{};
    QString problem;
    if (::fstat(fd, &st) != 0)
        problem = systemErrorText(errno);
    else if (st.st_uid != ::geteuid()) {
        const QString owner = userName(st.st_uid);
        problem = QStringLiteral("it belongs to uid %1%2, not to this user (uid %3)")
                      .arg(st.st_uid)
                      .arg(owner.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(owner))
                      .arg(::geteuid());
    } else if ((st.st_mode & 022) != 0) {
        problem = QStringLiteral("it is writable by group or others (mode %1)")
                      .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    }
    if (!problem.isEmpty()) {
        ::close(fd);
        *error = QStringLiteral("refusing the named objects directory %1: %2; remove it, or set "
                                "%3 to a directory of this user")
                     .arg(shown, problem, QLatin1String(VNamedObjects::directoryVariable));
        return -1;
    }
    return fd;
}

} // namespace

// The mapped header of every object. Its layout is shared by all processes
// using one build of the library.
struct VNamedObjectState
{
    std::uint32_t magic;
    std::uint32_t kind;
    std::uint64_t dataSize;
    pthread_mutex_t mutex;     // guards the fields below
    pthread_cond_t cond;       // count or signalled changed
    pthread_mutex_t dataMutex; // segments: guards the user's data
    std::int64_t count;
    std::int64_t maxCount;
    std::int32_t signalled;
    std::int32_t manualReset;
    std::int64_t held[kSlots]; // semaphores: units taken per holder slot
    std::int32_t holderPid[kSlots]; // semaphores: the process of each slot
};

// Holds the state mutex for a scope; also releases it when the thread is
// cancelled inside a wait.
class VNamedObjectUnix::StateLocker
{
public:
    explicit StateLocker(VNamedObjectUnix* object) : _object(object), _locked(object->lockState()) {}
    ~StateLocker()
    {
        if (_locked)
            _object->unlockState();
    }
    StateLocker(const StateLocker&) = delete;
    StateLocker& operator=(const StateLocker&) = delete;
    bool locked() const { return _locked; }

private:
    VNamedObjectUnix* _object;
    bool _locked;
};

VNamedObjectUnix::VNamedObjectUnix(const QString& name, const Parameters& parameters)
    : _name(name)
{
    if (!open(parameters))
        close();
}

VNamedObjectUnix::~VNamedObjectUnix()
{
    close();
}

void VNamedObjectUnix::fail(const QString& what, int errorNumber)
{
    QString error = QStringLiteral("%1 (named object \"%2\")").arg(what, _name);
    if (errorNumber != 0)
        error += QStringLiteral(": ") + systemErrorText(errorNumber);
    std::lock_guard<std::mutex> locker(_errorMutex);
    _error = error;
    _openErrno = errorNumber;
}

QString VNamedObjectUnix::errorString() const
{
    std::lock_guard<std::mutex> locker(_errorMutex);
    return _error;
}

namespace {

size_t stateHeaderSize()
{
    return roundToPages(sizeof(VNamedObjectState));
}

} // namespace

bool VNamedObjectUnix::open(const Parameters& parameters)
{
    if (!acceptNameAndSize(parameters))
        return false;
    const int directoryFd = lockDirectory(parameters.kind);
    if (directoryFd < 0)
        return false;
    _openerPid = ::getpid();
    bool ok = openFile(directoryFd, parameters);
    if (ok) {
        // Holding the file alone means no live process holds the object.
        const bool alone = ::flock(_fd, LOCK_EX | LOCK_NB) == 0;
        ok = acceptDisposition(alone, parameters.disposition)
             && (alone ? startAfresh(directoryFd, parameters) : joinHolders(parameters)) && takeHandle(parameters);
    }
    unlockDirectory(directoryFd);
    return ok;
}

bool VNamedObjectUnix::acceptNameAndSize(const Parameters& parameters)
{
    if (_name.isEmpty() || _name.contains(QLatin1Char('/')) || _name.contains(QChar(0))) {
        fail(QStringLiteral("invalid name"), 0);
        return false;
    }
    if (!fileSizeFor(parameters.dataSize, stateHeaderSize(), &_mapSize)) {
        fail(QStringLiteral("a segment of %1 bytes is too large").arg(parameters.dataSize), 0);
        return false;
    }
    return true;
}

int VNamedObjectUnix::lockDirectory(Kind kind)
{
    _directory = QFile::encodeName(VNamedObjects::directory());
    _fileName = kindPrefix(kind) + QFile::encodeName(_name);
    QString error;
    const int directoryFd = openDirectory(_directory, &error);
    if (directoryFd < 0) {
        fail(error, 0);
        return -1;
    }
    lockFile(directoryFd, LOCK_EX);
    return directoryFd;
}

void VNamedObjectUnix::unlockDirectory(int directoryFd)
{
    lockFile(directoryFd, LOCK_UN);
    ::close(directoryFd);
}

bool VNamedObjectUnix::openFile(int directoryFd, const Parameters& parameters)
{
    const bool mayCreate = parameters.disposition != Disposition::OpenExisting;
    _fd = ::openat(directoryFd, _fileName.constData(),
                   O_RDWR | (mayCreate ? O_CREAT : 0) | O_NOFOLLOW | O_CLOEXEC,
                   parameters.permissions);
    if (_fd < 0) {
        const int openError = errno;
        if (openError == ENOENT) {
            fail(QStringLiteral("%1 does not exist").arg(QFile::decodeName(_fileName)), 0);
            _openErrno = ENOENT;
        } else {
            fail(QStringLiteral("cannot open %1").arg(QFile::decodeName(_fileName)), openError);
        }
        return false;
    }
    struct stat st{};
    if (::fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        fail(QStringLiteral("%1 is not a regular file of this user").arg(QFile::decodeName(_fileName)), 0);
        return false;
    }
    return true;
}

bool VNamedObjectUnix::acceptDisposition(bool alone, Disposition disposition)
{
    if (alone && disposition == Disposition::OpenExisting) {
        // Only a file being removed right now can get here; it is gone.
        fail(QStringLiteral("%1 does not exist").arg(QFile::decodeName(_fileName)), 0);
        _openErrno = ENOENT;
        return false;
    }
    if (!alone && disposition == Disposition::CreateNew) {
        fail(QStringLiteral("%1 exists already").arg(QFile::decodeName(_fileName)), 0);
        _openErrno = EEXIST;
        return false;
    }
    return true;
}

bool VNamedObjectUnix::startAfresh(int directoryFd, const Parameters& parameters)
{
    // No other holder: whatever the file holds was left by holders that are
    // gone. Start afresh, and remove what other holders that are gone left
    // behind (this file is locked here, so it stays). Opens of objects that
    // live processes hold, the common case, skip that walk of the directory.
    sweepUnheldFiles(directoryFd);
    if (!reserveFile(parameters.permissions) || !mapFile())
        return false;
    initialiseState(parameters);
    _created = true;
    // Openers and closers wait for the directory lock, held here, so nobody
    // can slip in while the exclusive lock becomes a shared one.
    lockFile(_fd, LOCK_SH);
    return true;
}

bool VNamedObjectUnix::reserveFile(mode_t permissions)
{
    if (::ftruncate(_fd, 0) != 0 || ::fchmod(_fd, permissions) != 0) {
        fail(QStringLiteral("cannot create"), errno);
        return false;
    }
    // The pages are reserved now: a file merely grown would be backed on
    // first touch, and a full file system would then kill the process with
    // SIGBUS instead of failing here.
    const int rc = ::posix_fallocate(_fd, 0, static_cast<off_t>(_mapSize));
    if (rc != 0) {
        fail(rc == ENOSPC ? QStringLiteral("not enough space in %1 for %2 bytes")
                                .arg(QFile::decodeName(_directory))
                                .arg(_mapSize)
                          : QStringLiteral("cannot reserve %1 bytes").arg(_mapSize),
             rc);
        return false;
    }
    return true;
}

bool VNamedObjectUnix::mapFile()
{
    _map = ::mmap(nullptr, _mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, _fd, 0);
    if (_map == MAP_FAILED) {
        _map = nullptr;
        fail(QStringLiteral("cannot map"), errno);
        return false;
    }
    return true;
}

void VNamedObjectUnix::initialiseState(const Parameters& parameters)
{
    auto* state = static_cast<VNamedObjectState*>(_map);
    pthread_mutexattr_t mutexAttributes;
    pthread_mutexattr_init(&mutexAttributes);
    pthread_mutexattr_setpshared(&mutexAttributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&mutexAttributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&state->mutex, &mutexAttributes);
    pthread_mutex_init(&state->dataMutex, &mutexAttributes);
    pthread_mutexattr_destroy(&mutexAttributes);
    pthread_condattr_t condAttributes;
    pthread_condattr_init(&condAttributes);
    pthread_condattr_setpshared(&condAttributes, PTHREAD_PROCESS_SHARED);
    pthread_condattr_setclock(&condAttributes, CLOCK_MONOTONIC);
    pthread_cond_init(&state->cond, &condAttributes);
    pthread_condattr_destroy(&condAttributes);
    state->kind = static_cast<std::uint32_t>(parameters.kind);
    state->dataSize = parameters.dataSize;
    if (parameters.kind == Kind::Event) {
        state->signalled = parameters.initialCount != 0;
        state->manualReset = parameters.maxCount != 0;
    } else {
        state->count = parameters.initialCount;
        state->maxCount = parameters.maxCount;
    }
    // Published last: an opener that sees the magic sees the whole state.
    __atomic_store_n(&state->magic, kMagic, __ATOMIC_RELEASE);
}

bool VNamedObjectUnix::joinHolders(const Parameters& parameters)
{
    lockFile(_fd, LOCK_SH);
    const size_t headerSize = stateHeaderSize();
    struct stat st{};
    if (::fstat(_fd, &st) != 0 || static_cast<size_t>(st.st_size) < headerSize) {
        fail(QStringLiteral("the object's file is damaged"), 0);
        return false;
    }
    _mapSize = static_cast<size_t>(st.st_size);
    if (!mapFile())
        return false;
    auto* state = static_cast<VNamedObjectState*>(_map);
    if (__atomic_load_n(&state->magic, __ATOMIC_ACQUIRE) != kMagic
        || state->kind != static_cast<std::uint32_t>(parameters.kind)
        || state->dataSize > _mapSize - headerSize) {
        fail(QStringLiteral("the object's file is damaged"), 0);
        return false;
    }
    if (parameters.dataSize > state->dataSize) {
        fail(QStringLiteral("the segment exists with %1 bytes, fewer than the %2 asked for")
                 .arg(state->dataSize)
                 .arg(parameters.dataSize),
             0);
        return false;
    }
    return true;
}

bool VNamedObjectUnix::takeHandle(const Parameters& parameters)
{
    _state = static_cast<VNamedObjectState*>(_map);
    if (parameters.kind == Kind::Segment)
        _data = static_cast<char*>(_map) + stateHeaderSize();
    if (parameters.kind == Kind::Semaphore && !claimSlot()) {
        _state = nullptr;
        return false;
    }
    return true;
}

bool VNamedObjectUnix::exists(Kind kind, const QString& name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QChar(0)))
        return false;
    QString error;
    const int directoryFd = openDirectory(QFile::encodeName(VNamedObjects::directory()), &error);
    if (directoryFd < 0)
        return false;
    lockFile(directoryFd, LOCK_EX);
    sweepUnheldFiles(directoryFd);
    const QByteArray fileName = kindPrefix(kind) + QFile::encodeName(name);
    struct stat st{};
    const bool found = ::fstatat(directoryFd, fileName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
                       && S_ISREG(st.st_mode);
    lockFile(directoryFd, LOCK_UN);
    ::close(directoryFd);
    return found;
}

bool VNamedObjectUnix::claimSlot()
{
    StateLocker locker(this);
    if (!locker.locked())
        return false;
    for (int i = 0; i < kSlots; ++i) {
        if (slotLock(_fd, i, F_WRLCK, F_OFD_SETLK)) {
            _slot = i;
            // Units a vanished holder of this slot still had come back.
            giveBack(i);
            _state->holderPid[i] = static_cast<std::int32_t>(_openerPid);
            return true;
        }
    }
    fail(QStringLiteral("too many handles are open (%1)").arg(kSlots), 0);
    return false;
}

// REQUIRES: state locked.
void VNamedObjectUnix::giveBack(int slot)
{
    // Never beyond the maximum, whatever the records say: a unit counted
    // twice would let one holder too many in.
    _state->count = std::min(_state->maxCount, _state->count + _state->held[slot]);
    _state->held[slot] = 0;
}

// Units given back through this handle stop being recorded as held: first
// this handle's own, then those of other handles of this process, then any.
// REQUIRES: state locked.
void VNamedObjectUnix::debitHeld(std::int64_t units)
{
    auto debit = [&](int slot) {
        const std::int64_t taken = std::min(units, _state->held[slot]);
        if (taken > 0) {
            _state->held[slot] -= taken;
            units -= taken;
        }
    };
    debit(_slot);
    const std::int32_t pid = static_cast<std::int32_t>(_openerPid);
    for (int i = 0; i < kSlots && units > 0; ++i) {
        if (_state->holderPid[i] == pid)
            debit(i);
    }
    for (int i = 0; i < kSlots && units > 0; ++i)
        debit(i);
}

void VNamedObjectUnix::close()
{
    // A process that got the handle by fork() shares the opener's file
    // description, slot and records: it neither gives the opener's units
    // back nor removes the file the opener still holds.
    const bool opener = ::getpid() == _openerPid;
    if (opener && _state && _slot >= 0) {
        StateLocker locker(this);
        if (locker.locked()) {
            giveBack(_slot);
            pthread_cond_broadcast(&_state->cond);
        }
    }
    _state = nullptr;
    _data = nullptr;
    if (_map) {
        ::munmap(_map, _mapSize);
        _map = nullptr;
    }
    if (_fd < 0)
        return;
    QString error;
    const int directoryFd = opener ? openDirectory(_directory, &error) : -1;
    if (directoryFd >= 0) {
        lockFile(directoryFd, LOCK_EX);
        // The last holder removes the file, unless it was replaced meanwhile.
        struct stat mine{};
        struct stat named{};
        if (::flock(_fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(_fd, &mine) == 0
            && ::fstatat(directoryFd, _fileName.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
            && mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
            ::unlinkat(directoryFd, _fileName.constData(), 0);
        }
        ::close(_fd);
        lockFile(directoryFd, LOCK_UN);
        ::close(directoryFd);
    } else {
        ::close(_fd);
    }
    _fd = -1;
}

// Locks a robust process-shared mutex; a holder that died with it locked
// leaves it consistent again for the next one. Reports `ownerDied`.
bool VNamedObjectUnix::lockRobust(pthread_mutex_t* mutex, const QString& what, bool* ownerDied)
{
    int rc = pthread_mutex_lock(mutex);
    if (ownerDied)
        *ownerDied = rc == EOWNERDEAD;
    if (rc == EOWNERDEAD)
        rc = pthread_mutex_consistent(mutex);
    if (rc != 0) {
        fail(what, rc);
        return false;
    }
    return true;
}

bool VNamedObjectUnix::lockState()
{
    return lockRobust(&_state->mutex, QStringLiteral("cannot lock the object's state"), nullptr);
}

void VNamedObjectUnix::unlockState()
{
    pthread_mutex_unlock(&_state->mutex);
}

void VNamedObjectUnix::waitState(int milliseconds)
{
    const timespec deadline = deadlineAfter(milliseconds);
    const int rc = pthread_cond_timedwait(&_state->cond, &_state->mutex, &deadline);
    if (rc == EOWNERDEAD)
        pthread_mutex_consistent(&_state->mutex);
}

// REQUIRES: state locked.
void VNamedObjectUnix::reclaimUnitsOfDeadHolders()
{
    bool returned = false;
    for (int i = 0; i < kSlots; ++i) {
        if (i == _slot || _state->held[i] <= 0)
            continue;
        if (slotLock(_fd, i, F_WRLCK, F_OFD_GETLK)) {
            giveBack(i);
            returned = true;
        }
    }
    if (returned)
        pthread_cond_broadcast(&_state->cond);
}

bool VNamedObjectUnix::acquire(std::uint32_t n, bool blocking)
{
    if (!_state) {
        fail(QStringLiteral("invalid handle"), 0);
        return false;
    }
    if (n > _state->maxCount) {
        fail(QStringLiteral("cannot take %1 units of a semaphore of %2").arg(n).arg(_state->maxCount), 0);
        return false;
    }
    StateLocker locker(this);
    if (!locker.locked())
        return false;
    if (!blocking) {
        if (_state->count < n)
            reclaimUnitsOfDeadHolders();
        if (_state->count < n)
            return false;
        _state->count -= n;
        _state->held[_slot] += n;
        return true;
    }
    // One unit at a time, as they come free: a writer taking all units
    // thereby keeps new readers out while it waits for the old ones. A
    // thread cancelled while it waits gives back what it took so far (the
    // wait returns with the state locked, so this runs under the lock).
    struct Rollback
    {
        VNamedObjectState* state;
        int slot;
        std::uint32_t taken = 0;
        bool done = false;
        ~Rollback()
        {
            if (done || taken == 0)
                return;
            state->count = std::min(state->maxCount, state->count + taken);
            state->held[slot] = std::max<std::int64_t>(0, state->held[slot] - taken);
            pthread_cond_broadcast(&state->cond);
        }
    } rollback{_state, _slot};
    while (rollback.taken < n) {
        if (_state->count > 0) {
            --_state->count;
            ++_state->held[_slot];
            ++rollback.taken;
            continue;
        }
        reclaimUnitsOfDeadHolders();
        if (_state->count == 0)
            waitState(kPollMs);
    }
    rollback.done = true;
    return true;
}

bool VNamedObjectUnix::release(std::uint32_t n)
{
    if (!_state) {
        fail(QStringLiteral("invalid handle"), 0);
        return false;
    }
    if (n == 0)
        return true;
    StateLocker locker(this);
    if (!locker.locked())
        return false;
    if (_state->count + n > _state->maxCount) {
        fail(QStringLiteral("releasing %1 units would exceed the maximum count %2")
                 .arg(n)
                 .arg(_state->maxCount),
             0);
        return false;
    }
    _state->count += n;
    debitHeld(n);
    pthread_cond_broadcast(&_state->cond);
    return true;
}

std::int64_t VNamedObjectUnix::currentCount()
{
    if (!_state)
        return -1;
    StateLocker locker(this);
    if (!locker.locked())
        return -1;
    reclaimUnitsOfDeadHolders();
    return _state->count;
}

std::int64_t VNamedObjectUnix::maxCount() const
{
    return _state ? _state->maxCount : 0;
}

bool VNamedObjectUnix::setEvent(bool set)
{
    if (!_state) {
        fail(QStringLiteral("invalid handle"), 0);
        return false;
    }
    StateLocker locker(this);
    if (!locker.locked())
        return false;
    _state->signalled = set;
    if (set)
        pthread_cond_broadcast(&_state->cond);
    return true;
}

bool VNamedObjectUnix::isEventSet()
{
    if (!_state)
        return false;
    StateLocker locker(this);
    return locker.locked() && _state->signalled;
}

bool VNamedObjectUnix::waitEvent(int timeoutMs)
{
    if (!_state) {
        fail(QStringLiteral("invalid handle"), 0);
        return false;
    }
    const long long deadline = monotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
    StateLocker locker(this);
    if (!locker.locked())
        return false;
    while (!_state->signalled) {
        long long remaining = kPollMs;
        if (timeoutMs >= 0) {
            remaining = deadline - monotonicMs();
            if (remaining <= 0)
                return false;
        }
        waitState(static_cast<int>(std::min<long long>(remaining, kPollMs)));
    }
    if (!_state->manualReset)
        _state->signalled = 0;
    return true;
}

std::uint64_t VNamedObjectUnix::dataSize() const
{
    return _state ? _state->dataSize : 0;
}

bool VNamedObjectUnix::lockData()
{
    if (!_state) {
        fail(QStringLiteral("invalid handle"), 0);
        return false;
    }
    return lockRobust(&_state->dataMutex, QStringLiteral("cannot lock the segment"), &_previousHolderDied);
}

void VNamedObjectUnix::unlockData()
{
    if (_state)
        pthread_mutex_unlock(&_state->dataMutex);
}
