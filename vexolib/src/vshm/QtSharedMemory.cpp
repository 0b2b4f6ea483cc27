/*
 * Shares memory between processes through two named segments, one for the bytes and one for a
 * record of count and size, with one semaphore as lock and another to count attachers. create()
 * writes the record; attach() checks it, takes one counting unit and publishes the data pointer.
 * detach() undoes that under the same lock but keeps the handles, so the segment stays open here
 * until closeHandles() runs, as in destroy(), setKey() and the destructor.
 */
#include "QtSharedMemory.h"

#include "VNamedSegment.h"
#include "VNamedSemaphore.h"

#include <atomic>
#include <cerrno>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace {

// Attachers hold one unit each of a semaphore of this many units.
constexpr quint32 kMaxAttachers = 1u << 20;
// How often destroy(DestroyWhenDetached) looks again for other attachers.
constexpr long kDestroyPollNs = 20 * 1000 * 1000;

// Other processes store into the record, so it is read atomically; the acquire pairs with the
// release in storeRecord(). atomic_ref needs a non-const object, hence the cast, though nothing is
// written.
std::int32_t loadRecord(const qint32* record, int index)
{
    return std::atomic_ref<qint32>(const_cast<qint32&>(record[index])).load(std::memory_order_acquire);
}

void storeRecord(qint32* record, int index, qint32 value)
{
    std::atomic_ref<qint32>(record[index]).store(value, std::memory_order_release);
}

// Rounds up to whole pages for mprotect: with 4096-byte pages, 100 gives (100 + 4095) / 4096 *
// 4096 = 4096, and 4097 gives 8192.
size_t pagesOf(int size)
{
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (static_cast<size_t>(size) + page - 1) / page * page;
}

} // namespace

const VDebug::StreamId QtSharedMemory::LOG = VDebug::STDERR;

// What the object keeps open. closeHandles() drops all but `lock`, which must outlive it so that a
// held lock can still be released.
struct QtSharedMemory::Handles
{
    std::unique_ptr<VNamedSegment> data;
    std::unique_ptr<VNamedSegment> refcount;
    std::unique_ptr<VNamedSemaphore> lock;
    std::unique_ptr<VNamedSemaphore> attachments;
    bool attachedReadOnly = false;
};

QtSharedMemory::QtSharedMemory()
    : _errorString(QStringLiteral("permission denied")), _handles(std::make_unique<Handles>())
{
}

QtSharedMemory::QtSharedMemory(const QString& key)
    : _errorString(QStringLiteral("permission denied with key %1").arg(key)),
      _handles(std::make_unique<Handles>())
{
    setKey(key);
}

// detach() comes first because it needs the record, the counting semaphore and the lock. Levels of
// lock() the caller left open are given back after it.
QtSharedMemory::~QtSharedMemory()
{
    if (_data)
        detach();
    while (_lockDepth > 0)
        unlock();
    closeHandles();
}

QString QtSharedMemory::segmentName(const QString& key)
{
    QString name = QStringLiteral("qtsharedmemory-");
    for (const QChar c : key)
        name += QStringLiteral("%1").arg(c.unicode() & 0xff, 2, 16, QLatin1Char('0'));
    return name;
}

void QtSharedMemory::setKey(const QString& key)
{
    if (_data)
        detach();
    while (_lockDepth > 0)
        unlock();
    closeHandles();
    // closeHandles() leaves the lock alone, and openLock() would go on using the old key's
    // semaphore for the new key.
    _handles->lock.reset();
    _key = key;
    _dataName = segmentName(key);
    _refcountName = _dataName + QStringLiteral("-refcount");
    _size = 0;
}

void QtSharedMemory::setError(Error error, const QString& text)
{
    _error = error;
    _errorString = text;
}

void QtSharedMemory::clearError()
{
    _error = NoError;
    _errorString.clear();
}

void QtSharedMemory::closeHandles()
{
    _data = nullptr;
    _refcount = nullptr;
    _handles->data.reset();
    _handles->refcount.reset();
    _handles->attachments.reset();
    _handles->attachedReadOnly = false;
}

bool QtSharedMemory::openLock()
{
    if (_handles->lock)
        return true;
    // The suffix goes through segmentName() too, so for key "ab" the name ends in 61622d6c6f636b,
    // not in -lock.
    auto semaphore = std::make_unique<VNamedSemaphore>(segmentName(_key + QStringLiteral("-lock")), 1, 1);
    if (!semaphore->isOk()) {
        setError(LockError, QStringLiteral("QtSharedMemory: unable to acquire lock: %1").arg(semaphore->errorString()));
        return false;
    }
    _handles->lock = std::move(semaphore);
    return true;
}

// Only the first level takes the semaphore; nested calls just count, so attach() and detach() also
// work while the caller holds the lock.
bool QtSharedMemory::lock()
{
    if (_lockDepth > 0) {
        ++_lockDepth;
        return true;
    }
    if (_key.isEmpty()) {
        setError(LockError, QStringLiteral("QtSharedMemory::lock: no key"));
        return false;
    }
    if (!openLock())
        return false;
    if (!_handles->lock->acquire(1)) {
        setError(LockError, QStringLiteral("QtSharedMemory::lock: unable to acquire lock: %1")
                                .arg(_handles->lock->errorString()));
        return false;
    }
    _lockDepth = 1;
    // Looked up once the lock is held, so a segment that its last holder closed while we waited is
    // seen as gone. Failure gives the lock back and leaves depth 0.
    if (!VNamedSegment::exists(_dataName)) {
        releaseLock();
        setError(LockError, QStringLiteral("QtSharedMemory::lock: no shared memory with key %1").arg(_key));
        return false;
    }
    return true;
}

// Gives up the semaphore whatever the depth, which lets destroy() drop nested levels in one go.
bool QtSharedMemory::releaseLock()
{
    _lockDepth = 0;
    return _handles->lock && _handles->lock->release(1);
}

bool QtSharedMemory::unlock()
{
    if (_lockDepth == 0) {
        setError(LockError, QStringLiteral("QtSharedMemory::unlock: not locked"));
        return false;
    }
    if (_lockDepth >= 2) {
        --_lockDepth;
        return true;
    }
    return releaseLock();
}

// Takes the semaphore directly, because lock() fails while no segment of this key exists.
// _lockDepth does not record this, so every return after the acquire must go through finish().
bool QtSharedMemory::create(int size)
{
    if (_data)
        detach();
    closeHandles();
    if (_key.isEmpty()) {
        setError(NotFound, QStringLiteral("QtSharedMemory::create: no key"));
        return false;
    }
    if (size <= 0) {
        setError(InvalidSize, QStringLiteral("QtSharedMemory::create: invalid size %1").arg(size));
        return false;
    }
    // The lock keeps attachers out until the record holds the size.
    if (!openLock() || !_handles->lock->acquire(1)) {
        setError(LockError, QStringLiteral("QtSharedMemory::create: unable to acquire lock"));
        return false;
    }
    auto finish = [this](bool ok) {
        _handles->lock->release(1);
        if (!ok)
            closeHandles();
        return ok;
    };
    auto data = std::make_unique<VNamedSegment>(_dataName, static_cast<size_t>(size), 0660,
                                                VNamedSegment::Open::CreateNew);
    if (!data->isOk()) {
        if (data->systemError() == EEXIST)
            setError(AlreadyExists, QStringLiteral("QtSharedMemory::create: already exists"));
        else
            setError(UnknownError, QStringLiteral("QtSharedMemory::create: %1").arg(data->errorString()));
        return finish(false);
    }
    auto refcount = std::make_unique<VNamedSegment>(_refcountName, 8, 0660, VNamedSegment::Open::CreateNew);
    if (!refcount->isOk()) {
        setError(refcount->systemError() == EEXIST ? AlreadyExists : UnknownError,
                 QStringLiteral("QtSharedMemory::create: %1").arg(refcount->errorString()));
        return finish(false);
    }
    auto* record = static_cast<qint32*>(refcount->data());
    storeRecord(record, 0, 0);
    storeRecord(record, 1, size);
    _handles->data = std::move(data);
    _handles->refcount = std::move(refcount);
    _size = size;
    clearError();
    return finish(true);
}

// Each attacher holds one unit, so the units missing are the attachers: 1048574 free of 1048576
// means 2. The semaphore is opened on first use and kept until closeHandles().
int QtSharedMemory::liveAttachers()
{
    if (!_handles->attachments) {
        auto semaphore = std::make_unique<VNamedSemaphore>(_dataName + QStringLiteral("-attachments"),
                                                           kMaxAttachers, kMaxAttachers);
        if (!semaphore->isOk())
            return -1;
        _handles->attachments = std::move(semaphore);
    }
    const qint64 free = _handles->attachments->currentCount();
    return free < 0 ? -1 : static_cast<int>(kMaxAttachers - free);
}

bool QtSharedMemory::attach(AccessMode mode)
{
    if (_data) {
        setError(AlreadyExists, QStringLiteral("QtSharedMemory::attach: already attached"));
        return false;
    }
    if (!lock()) {
        setError(LockError, QStringLiteral("QtSharedMemory::attach: unable to acquire lock (%1)").arg(_errorString));
        return false;
    }
    // Callers build the text before the call, so it can quote a segment that closeHandles() then
    // drops. This also gives up handles kept since create().
    auto fail = [this](Error error, const QString& text) {
        closeHandles();
        unlock();
        setError(error, text);
        return false;
    };
    if (!_handles->data) {
        auto data = std::make_unique<VNamedSegment>(_dataName, 0, 0660, VNamedSegment::Open::Existing);
        auto refcount = std::make_unique<VNamedSegment>(_refcountName, 8, 0660, VNamedSegment::Open::Existing);
        if (!data->isOk() || !refcount->isOk()) {
            return fail(NotFound, QStringLiteral("QtSharedMemory::attach: %1")
                                      .arg(data->isOk() ? refcount->errorString() : data->errorString()));
        }
        _handles->data = std::move(data);
        _handles->refcount = std::move(refcount);
    }
    auto* record = static_cast<qint32*>(_handles->refcount->data());
    const qint32 size = loadRecord(record, 1);
    if (size <= 0 || static_cast<size_t>(size) > _handles->data->size())
        return fail(InvalidSize, QStringLiteral("QtSharedMemory::attach: the recorded size %1 does not fit the "
                                                "segment of %2 bytes")
                                     .arg(size)
                                     .arg(_handles->data->size()));
    // liveAttachers() goes first as it opens the semaphore that tryAcquire() uses. The unit taken
    // here is held until detach() or destroy().
    if (liveAttachers() < 0 || !_handles->attachments->tryAcquire(1))
        return fail(UnknownError, QStringLiteral("QtSharedMemory::attach: cannot count the attachment"));
    if (mode == ReadOnly) {
        ::mprotect(_handles->data->data(), pagesOf(size), PROT_READ);
        _handles->attachedReadOnly = true;
    }
    _data = _handles->data->data();
    _refcount = record;
    _size = size;
    storeRecord(record, 0, liveAttachers());
    unlock();
    clearError();
    return true;
}

bool QtSharedMemory::detach()
{
    if (!_data) {
        setError(NotAttached, QStringLiteral("not attached"));
        return false;
    }
    if (!lock()) {
        setError(LockError, QStringLiteral("QtSharedMemory::detach: unable to acquire lock"));
        return false;
    }
    // The unit goes back first, so that the new count leaves this object out.
    _handles->attachments->release(1);
    storeRecord(_refcount, 0, liveAttachers());
    // The mapping stays open and a later attach() may want to write, so the protection is lifted
    // again.
    if (_handles->attachedReadOnly) {
        ::mprotect(_handles->data->data(), pagesOf(_size), PROT_READ | PROT_WRITE);
        _handles->attachedReadOnly = false;
    }
    _data = nullptr;
    _refcount = nullptr;
    unlock();
    return true;
}

bool QtSharedMemory::isValid() const
{
    return _data != nullptr;
}

bool QtSharedMemory::exists() const
{
    return !_key.isEmpty() && VNamedSegment::exists(_dataName);
}

const VNamedSegment* QtSharedMemory::handle() const
{
    return _handles->data.get();
}

// An unattached object counts the others and gets 0 on failure; an attached one falls back to the
// recorded count when the lock or the semaphore fails.
int QtSharedMemory::numAttachments()
{
    if (!_key.isEmpty() && !VNamedSegment::exists(_dataName))
        return 0;
    if (!_data)
        return std::max(0, liveAttachers());
    // Attachers that died are no longer counted: the record is set right.
    if (!lock())
        return loadRecord(_refcount, 0);
    const int live = liveAttachers();
    if (live >= 0)
        storeRecord(_refcount, 0, live);
    unlock();
    return live >= 0 ? live : loadRecord(_refcount, 0);
}

// DestroyLocked fails when the lock cannot be had, which includes a segment that no longer exists;
// DestroyUnlocked goes ahead without it. DestroyWhenDetached looks every 20 ms and leaves its loop
// holding the lock, unless lock() failed.
bool QtSharedMemory::destroy(DestroyMode mode)
{
    if (mode == DestroyLocked && !lock()) {
        setError(LockError, QStringLiteral("unable to acquire lock"));
        return false;
    }
    if (mode == DestroyWhenDetached) {
        // Waits for the other attachers only; one that died stops counting.
        for (;;) {
            if (!lock())
                break; // nothing left to wait for
            // Our own unit is taken off: 3 live while attached here means 2 others.
            const int others = liveAttachers() - (_data ? 1 : 0);
            if (others <= 0)
                break;
            unlock();
            const timespec pause{0, kDestroyPollNs};
            ::nanosleep(&pause, nullptr);
        }
    }
    if (_data) {
        _handles->attachments->release(1);
        storeRecord(_refcount, 0, std::max(0, liveAttachers()));
        if (_handles->attachedReadOnly)
            ::mprotect(_handles->data->data(), pagesOf(_size), PROT_READ | PROT_WRITE);
    }
    // Closed while any lock is still held, so the next locker finds the segment gone if this was
    // its last holder. releaseLock() needs the lock's handle, so that is reset last.
    closeHandles();
    if (_lockDepth > 0)
        releaseLock();
    _handles->lock.reset();
    _size = 0;
    clearError();
    return true;
}
