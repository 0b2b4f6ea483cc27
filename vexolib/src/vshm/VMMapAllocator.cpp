/*
 * Hands out 4-byte aligned blocks from a named memory region by moving a shared used counter
 * forward, and translates between addresses and data offsets. create() and attach() both go
 * through open(), which sets the view, header and capacity only once the mapping has passed its
 * checks. Until then, and after close(), lookups answer with null, -1 or 0 and allocate() fails
 * with NotInitialized. The used counter lives in the region and is seen by every process attached
 * to it, while the capacity is held in the object and bounds the offset checks.
 */
#include "VMMapAllocator.h"

#include "VNamedSegment.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

static_assert(std::endian::native == std::endian::little,
              "the shared layout is little-endian; a big-endian build would need byte swapping");
// A lock-based atomic_ref would keep its lock in the memory of one process, so it could not order
// accesses made by another.
static_assert(std::atomic_ref<std::int32_t>::is_always_lock_free);

namespace {

constexpr std::int64_t kMaxTotal = std::numeric_limits<std::int32_t>::max();

QString mappingName(const char* name)
{
    return QString::fromLocal8Bit(name ? name : "") + QStringLiteral("Mmap");
}

} // namespace

VMMapAllocator::VMMapAllocator() = default;
VMMapAllocator::~VMMapAllocator() = default;
// A copy takes the raw view and header pointers together with a reference on the mapping, so they
// stay valid until this copy closes, whatever the other copies do.
VMMapAllocator::VMMapAllocator(const VMMapAllocator&) = default;
VMMapAllocator& VMMapAllocator::operator=(const VMMapAllocator&) = default;

void VMMapAllocator::setError(int code, const QString& detail)
{
    _error = code;
    _detail = detail;
}

QString VMMapAllocator::errorString() const
{
    switch (_error) {
    case NoError:
        return QString();
    case OutOfMemory:
        return QStringLiteral("Out of memory");
    case NotInitialized:
        return QStringLiteral("VMMap is not initialized");
    case InvalidAllocationSize:
        return QStringLiteral("Invalid allocation size");
    case OffsetOutOfBounds:
        return _detail.isEmpty() ? QStringLiteral("Offset pointer is out of bounds")
                                 : QStringLiteral("Offset pointer is out of bounds: %1").arg(_detail);
    default:
        break;
    }
    // Codes outside the enum are errno values, so the system's own text is used, followed by the
    // detail if there is one.
    QString text = QStringLiteral("errno = %1 (%2)").arg(_error).arg(QString::fromLocal8Bit(std::strerror(_error)));
    if (!_detail.isEmpty())
        text += QStringLiteral(": ") + _detail;
    return text;
}

bool VMMapAllocator::create(const char* name, unsigned int size)
{
    return open(name, size, true);
}

bool VMMapAllocator::attach(const char* name)
{
    return open(name, 0, false);
}

bool VMMapAllocator::open(const char* name, unsigned int size, bool create)
{
    close();
    // Summed in 64 bits because the unsigned sum could wrap: 4294967291 + 8 would come out as 3.
    // The largest size accepted is 2147483639.
    if (create && static_cast<std::int64_t>(size) + kHeaderSize > kMaxTotal) {
        setError(InvalidAllocationSize, QString());
        return false;
    }
    const QString segmentName = mappingName(name);
    auto mapping = std::make_shared<VNamedSegment>(
        segmentName, create ? size + kHeaderSize : 0, 0660,
        create ? VNamedSegment::Open::CreateNew : VNamedSegment::Open::Existing);
    if (!mapping->isOk()) {
        const int code = mapping->systemError();
        // EIO stands in when the segment gives no system code, since 0 would read as NoError.
        setError(code != 0 ? code : EIO, mapping->errorString());
        return false;
    }
    auto* view = static_cast<char*>(mapping->data());
    auto* header = reinterpret_cast<std::int32_t*>(view);
    if (create) {
        std::atomic_ref<std::int32_t>(header[0]).store(static_cast<std::int32_t>(size + kHeaderSize),
                                                      std::memory_order_relaxed);
        // Stored last, with release: a process that loads this value with acquire also sees the
        // total written before it.
        std::atomic_ref<std::int32_t>(header[1]).store(kHeaderSize, std::memory_order_release);
    } else {
        // Another process wrote this header: it must describe this mapping
        // before any offset is trusted.
        const std::int64_t mapped = static_cast<std::int64_t>(mapping->size());
        const std::int32_t used = std::atomic_ref<std::int32_t>(header[1]).load(std::memory_order_acquire);
        const std::int32_t total = std::atomic_ref<std::int32_t>(header[0]).load(std::memory_order_relaxed);
        if (total < kHeaderSize || total > mapped || used < kHeaderSize || used > total) {
            setError(OffsetOutOfBounds,
                     QStringLiteral("the header of %1 (size %2, used %3) does not fit its %4 bytes")
                         .arg(segmentName)
                         .arg(total)
                         .arg(used)
                         .arg(mapped));
            return false;
        }
    }
    _mapping = std::move(mapping);
    _view = view;
    _header = header;
    // Kept in the object so that later bounds checks do not depend on a total that another process
    // can overwrite. A region of 32 bytes gives 24.
    _capacity = loadHeader(0) - kHeaderSize;
    _ok = true;
    setError(NoError);
    return true;
}

void VMMapAllocator::close()
{
    _mapping.reset();
    _view = nullptr;
    _header = nullptr;
    _capacity = 0;
    _ok = false;
}

std::int32_t VMMapAllocator::loadHeader(int index) const
{
    return std::atomic_ref<std::int32_t>(_header[index]).load(std::memory_order_acquire);
}

void* VMMapAllocator::allocate(unsigned int size)
{
    // The upper limit keeps the rounded size within a signed 32-bit integer: 2147483644 is already
    // a multiple of 4, and one more would round up to 2147483648.
    if (size == 0 || size > static_cast<unsigned int>(kMaxTotal - 3)) {
        setError(InvalidAllocationSize);
        return nullptr;
    }
    const std::int64_t padded = (static_cast<std::int64_t>(size) + 3) & ~std::int64_t(3);
    if (!_header) {
        setError(NotInitialized);
        return nullptr;
    }
    const std::int64_t total = _capacity + kHeaderSize;
    // Loaded afresh on each call, because other processes move it too, and checked before it is
    // used to form an address.
    const std::int64_t used = loadHeader(1);
    if (used < kHeaderSize || used > total) {
        setError(OffsetOutOfBounds, QStringLiteral("the used size %1 lies outside the region of %2 bytes")
                                        .arg(used)
                                        .arg(total));
        return nullptr;
    }
    if (total - used < padded) {
        setError(OutOfMemory);
        return nullptr;
    }
    std::atomic_ref<std::int32_t>(_header[1]).store(static_cast<std::int32_t>(used + padded),
                                                   std::memory_order_release);
    return _view + used;
}

void VMMapAllocator::clear()
{
    // Only the counter is rewound. Old bytes stay in place and old offsets still resolve, but new
    // blocks will overlay them.
    if (_header)
        std::atomic_ref<std::int32_t>(_header[1]).store(kHeaderSize, std::memory_order_release);
}

void* VMMapAllocator::baseAddress() const
{
    return _view ? _view + kHeaderSize : nullptr;
}

void* VMMapAllocator::offsetToPtr(long offset) const
{
    return offsetToPtr(offset, 1);
}

void* VMMapAllocator::offsetToPtr(long offset, long length) const
{
    // Comparing length with the room left avoids an overflow in offset + length. With a capacity
    // of 16 and offset 8, length 8 passes and 9 fails. The limit is the whole data area, not just
    // the part handed out.
    if (!_view || offset < 0 || length < 0 || offset >= _capacity || length > _capacity - offset)
        return nullptr;
    return _view + kHeaderSize + offset;
}

long VMMapAllocator::ptrToOffset(const void* pointer) const
{
    if (!pointer || !_view)
        return -1;
    // Compared as integers, since ordering pointers into unrelated objects has no defined result.
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    const auto base = reinterpret_cast<std::uintptr_t>(_view + kHeaderSize);
    if (address < base || address - base >= static_cast<std::uintptr_t>(_capacity))
        return -1;
    return static_cast<long>(address - base);
}

long VMMapAllocator::memSize() const
{
    return _header ? loadHeader(0) : 0;
}

long VMMapAllocator::memUsage() const
{
    return _header ? loadHeader(1) : 0;
}

long VMMapAllocator::capacity() const
{
    return _capacity;
}
