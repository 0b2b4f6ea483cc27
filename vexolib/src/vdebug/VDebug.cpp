/*
 * Formats log lines and routes them to a process-wide table of sinks, where slots 0 and 1 are
 * standard output and error and later slots are registered files. A VDebug object looks up its
 * sink once, gathers items in its buffer, puts a header before the first item of a line and passes
 * the text on in flush(). Lookups read the table through atomics, while registering and
 * unregistering take the registry lock. Fork handlers hold the locks across a fork. Crash reports
 * take a separate path that uses neither locks nor the heap.
 */
#include "VDebug.h"

#include "LocalTime.h"
#include "VCrashHandler.h"
#include "VDebugCrashReport.h"
#include "VSignalSafeText.h"
#include "VDebugSink.h"
#include "VException.h"
#include "VMutex.h"
#include "VPrintable.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <pthread.h>
#include <unistd.h>

// The indexes must match the slots the SinkTable constructor fills.
const VDebug::StreamId VDebug::STDOUT(0);
const VDebug::StreamId VDebug::STDERR(1);

namespace {

// Indexed by level + 1, because SYSTEM is level -1: SYSTEM gives entry 0, ERROR entry 1. The last
// entry stands for any level out of range.
const char* const _debugLevelStrings[] = {
    "SYSTEM", "ERROR", "WARNING", "NOTICE", "DBG1", "DBG2", "DBG3",
    "THE_LAST_DEBUG_LEVEL_SHOULD_NOT_BE_USED",
};

// vDebugWriteCrashReport() builds the same layout by hand, so a change here needs one there.
constexpr QLatin1String _TIMESTAMP_FORMAT_WITHOUT_MILLISECONDS("dd.MM.yyyy hh:mm:ss");
constexpr QLatin1String _TIMESTAMP_FORMAT_WITH_MILLISECONDS("dd.MM.yyyy hh:mm:ss.zzz");

// Atomic because any thread may switch them while others log; they are read anew for each header.
std::atomic<bool> _timestampWithMilliseconds{false};
std::atomic<bool> _printProcessIdAndThreadId{false};

// The process-wide sink table. Leaked on purpose: other threads may still log
// while static destructors run at exit.
struct SinkTable
{
    SinkTable()
    {
        // Before C++20 a default-constructed atomic holds no defined value, so the slots are
        // cleared explicitly.
        for (auto& slot : sinks)
            slot.store(nullptr);
        sinks[0].store(new VDebug::VDebugSink(STDOUT_FILENO, VDebug::WARNING));
        sinks[1].store(new VDebug::VDebugSink(STDERR_FILENO, VDebug::WARNING));
    }

    std::atomic<VDebug::VDebugSink*> sinks[VDebug::MAX_STREAMS];
    // One past the highest slot ever used. It only grows: an unregistered slot gets a placeholder
    // and is reused.
    std::atomic<int> nextSink{2};
    // Serialises changes to the table. Readers do not take it, so each store must leave the table
    // usable for them.
    VMutex registryLock;
};

// Built on first use, so static initialisers of other files may log before this file's own have
// run.
SinkTable& table()
{
    static SinkTable* instance = new SinkTable;
    return *instance;
}

// The standard sinks exist from library load.
[[maybe_unused]] const bool tableCreatedAtLoad = (table(), true);

// A process that forks while another thread writes a line (php-cgi forking
// its serving children while an extension's thread logs, say) would give the
// child a sink lock or the local-time lock that nobody there will release:
// the child's first line would hang it. The forking thread takes them all
// first, in the order a writer takes them (the registry, the sinks, then the
// local time a rotation reads), and releases them on both sides.
template <typename Action> void forEachSink(SinkTable& t, Action action)
{
    const int total = t.nextSink.load();
    for (int i = 0; i < total; ++i)
        if (VDebug::VDebugSink* sink = t.sinks[i].load())
            action(*sink);
}

// The registry lock comes first and stays held through the fork, so the table cannot change and
// the sinks released afterwards are the very ones locked here.
void holdLocksForFork()
{
    SinkTable& t = table();
    t.registryLock.lock();
    forEachSink(t, [](VDebug::VDebugSink& sink) { sink.lockForFork(); });
    lockLocalTime();
}

// The registry goes last, since the loop over the sinks relies on an unchanging table.
void releaseLocksInParent()
{
    SinkTable& t = table();
    unlockLocalTime();
    forEachSink(t, [](VDebug::VDebugSink& sink) { sink.unlockInParentAfterFork(); });
    t.registryLock.unlock();
}

// A recursive lock remembers the thread that holds it, and the child's one
// thread has another id: the child renews the locks instead of unlocking
// them. Nothing else runs there to hold or wait for them.
void renewLocksInChild()
{
    SinkTable& t = table();
    unlockLocalTime();
    forEachSink(t, [](VDebug::VDebugSink& sink) { sink.renewInChildAfterFork(); });
    // Builds a fresh lock over the inherited one without destroying it, as destroying a lock that
    // is still held is not allowed.
    new (&t.registryLock) VMutex;
}

// Registered at library load, before a fork can meet a held lock. The arguments run before the
// fork, after it in the parent, and after it in the child.
[[maybe_unused]] const bool forkHandlersInstalled =
    (::pthread_atfork(holdLocksForFork, releaseLocksInParent, renewLocksInChild) == 0);

} // namespace

VDebug::VDebugSink* VDebug::getSink(StreamId id)
{
    SinkTable& t = table();
    const int total = t.nextSink.load();
    // With three slots in use, 0 to 2 are valid. Any other id ends the process through abort();
    // the message goes out through stdio because there is no valid sink to use.
    if (id.index() < 0 || id.index() >= total) {
        std::fprintf(stderr, "VDebug Error: invalid StreamId: %d (total %d)\n", id.index(), total);
        std::fflush(stderr);
        std::abort();
    }
    VDebugSink* sink = t.sinks[id.index()].load();
    return sink ? sink : t.sinks[STDERR.index()].load();
}

VDebug::StreamId VDebug::registerStream(const QByteArray& name, const char* fileName)
{
    SinkTable& t = table();
    t.registryLock.lock();
    int slot = -1;
    const int total = t.nextSink.load();
    // The loop does not stop at the first match, so the highest free slot wins: with 2 and 4 free,
    // 4 is taken.
    for (int i = 2; i < total; ++i) {
        VDebugSink* sink = t.sinks[i].load();
        if (!sink || sink->isFree())
            slot = i;
    }
    if (slot < 0) {
        if (total == MAX_STREAMS) {
            // Locked by hand, so the lock must be released before the exception leaves.
            t.registryLock.unlock();
            throw VException(
                QStringLiteral("Maximum number of VDebug streams (%1) exceeded").arg(MAX_STREAMS));
        }
        slot = total;
        // A slot that could not be filled stays free for the next registration.
        t.sinks[slot].store(VDebugSink::placeholder());
        // Raised only after the slot is filled: a reader that sees the new count without taking
        // the lock must find a sink there.
        t.nextSink.store(total + 1);
    }
    // A new stream starts with the threshold ERROR. If the file cannot be opened, the caller gets
    // STDERR, so its lines still appear somewhere.
    VDebugSink* sink = VDebugSink::openFile(fileName, name, ERROR);
    if (sink)
        t.sinks[slot].store(sink);
    t.registryLock.unlock();
    return sink ? StreamId(slot) : STDERR;
}

void VDebug::unregisterStream(StreamId id)
{
    // The standard sinks stay for the life of the process; other code falls back on them.
    if (id == STDOUT || id == STDERR)
        return;
    SinkTable& t = table();
    t.registryLock.lock();
    // An unknown id is ignored here, whereas getSink() would abort. Unregistering twice is
    // harmless too, since the slot is already free.
    if (id.index() >= 0 && id.index() < t.nextSink.load()) {
        VDebugSink* sink = t.sinks[id.index()].load();
        if (sink && !sink->isFree()) {
            // The slot is switched first, so new lookups get the placeholder. A VDebug object
            // keeps the plain pointer it was given, so lines on this stream must be finished
            // before the call.
            t.sinks[id.index()].store(VDebugSink::placeholder());
            delete sink;
        }
    }
    t.registryLock.unlock();
}

void VDebug::setDebugLevel(StreamId id, int level)
{
    VDebugSink* sink = getSink(id);
    if (sink->isFree())
        return;
    // Out-of-range values fall back to ERROR, so errors cannot be switched off: SYSTEM (-1) and
    // anything above DBG3 both give ERROR.
    sink->setThreshold(level < ERROR || level > DBG3 ? ERROR : level);
}

VDebug::debug_level_t VDebug::getDebugLevel(StreamId id)
{
    return getSink(id)->threshold();
}

void VDebug::setRotationSize(StreamId id, int megabytes)
{
    if (megabytes < 0) {
        std::fprintf(stderr, "VDebug: rotation size %d MB of stream %d refused: it is negative\n",
                     megabytes, id.index());
        return;
    }
    // Widened before multiplying: 4096 MB is 4294967296 bytes, too much for an int.
    setRotationSizeBytes(id, qint64(megabytes) * 1048576);
}

void VDebug::setRotationSizeBytes(StreamId id, qint64 bytes)
{
    // A bad size leaves the old one in force; it is reported on standard error and does not end
    // the process.
    if (bytes < 0) {
        std::fprintf(stderr,
                     "VDebug: rotation size %lld bytes of stream %d refused: it is negative\n",
                     static_cast<long long>(bytes), id.index());
        return;
    }
    getSink(id)->setRotationSize(bytes);
}

void VDebug::setTimestampWithMilliseconds(bool withMilliseconds)
{
    _timestampWithMilliseconds.store(withMilliseconds);
}

void VDebug::setPrintProcessIdAndThreadId(bool print)
{
    _printProcessIdAndThreadId.store(print);
}

bool VDebug::getPrintProcessIdAndThreadId()
{
    return _printProcessIdAndThreadId.load();
}

VDebug::VDebug(StreamId id, debug_level_t level)
    : _sink(getSink(id)), _level(level)
{
    // Decided once per object, so a later setDebugLevel() does not affect a line already begun. A
    // threshold of WARNING passes ERROR and WARNING and drops NOTICE. Negative levels ignore the
    // threshold, but a free sink takes nothing.
    _enabled = !_sink->isFree() && (level < 0 || _sink->threshold() >= level);
}

VDebug::VDebug(const VDebug& other) = default;
VDebug& VDebug::operator=(const VDebug& other) = default;
VDebug::~VDebug() = default;

VDebug vDebugSystem(VDebug::StreamId id) { return VDebug(id, VDebug::SYSTEM); }
VDebug vDebugError(VDebug::StreamId id) { return VDebug(id, VDebug::ERROR); }
VDebug vDebugWarning(VDebug::StreamId id) { return VDebug(id, VDebug::WARNING); }
VDebug vDebugNotice(VDebug::StreamId id) { return VDebug(id, VDebug::NOTICE); }
VDebug vDebug1(VDebug::StreamId id) { return VDebug(id, VDebug::DBG1); }
VDebug vDebug2(VDebug::StreamId id) { return VDebug(id, VDebug::DBG2); }
VDebug vDebug3(VDebug::StreamId id) { return VDebug(id, VDebug::DBG3); }

VDebug& flush(VDebug& line)
{
    return line.flush();
}

// Every item starts with this: false means the line is disabled and the item
// is dropped without formatting.
bool VDebug::beginItem()
{
    if (!_enabled)
        return false;
    // The header waits for the first item, so a line that receives none gets no header, and the
    // time is that of the first item.
    if (_atLineStart)
        printNewLineHeader();
    return true;
}

// An item that ends a line gets no trailing blank: the blank would otherwise
// open the next headed line.
void VDebug::endItem()
{
    if (_spacing && !_atLineStart)
        _buffer.append(' ');
}

void VDebug::printNewLineHeader()
{
    // Off while the header is put together; space() below turns it on again. So nospace() lasts
    // until the next header, and calling it before the first item has no effect.
    _spacing = false;
    _buffer.append('[');
    if (!_sink->name().isEmpty()) {
        _buffer.append(_sink->name());
        _buffer.append(' ');
    }
    printTimestamp();
    if (_printProcessIdAndThreadId.load())
        printProcessIdAndThreadId();
    printDebugLevel();
    _buffer.append(']');
    space();
    _atLineStart = false;
}

void VDebug::printTimestamp()
{
    const QLatin1String format = _timestampWithMilliseconds.load()
                                ? _TIMESTAMP_FORMAT_WITH_MILLISECONDS
                                : _TIMESTAMP_FORMAT_WITHOUT_MILLISECONDS;
    // Takes the local-time lock for the conversion, the same lock the fork handlers hold.
    _buffer.append(localTimeText(QString(format)).toLatin1());
    _buffer.append(' ');
}

void VDebug::printProcessIdAndThreadId()
{
    _buffer.append(QStringLiteral("p%1/t%2").arg(::getpid()).arg(::gettid()).toLatin1());
    _buffer.append(' ');
}

void VDebug::printDebugLevel()
{
    // Level -1 gives entry 0 and level 9 would give 10, which is out of range and becomes 7.
    int index = _level + 1;
    if (index < 0 || index > 7)
        index = 7;
    _buffer.append(_debugLevelStrings[index]);
}

// Appends a blank at once besides turning on the blank after each item, so after an item that
// already got one there are two.
VDebug& VDebug::space()
{
    _spacing = true;
    _buffer.append(' ');
    return *this;
}

VDebug& VDebug::nospace()
{
    // Affects the items that follow; a blank already appended by the previous item stays.
    _spacing = false;
    return *this;
}

// Stays in force until changed. It applies to the integer types; floating-point values ignore it,
// and pointers are hexadecimal anyway.
VDebug& VDebug::setHexMode(bool hex)
{
    _hex = hex;
    return *this;
}

VDebug& VDebug::flush()
{
    // Nothing else here passes the buffer to the sink, and the destructor is defaulted, so a line
    // that is not flushed is not written.
    if (!_enabled)
        return *this;
    _buffer.append('\n');
    // The gathered items go to the sink in a single call, so the line reaches it as a whole.
    _sink->write(_buffer);
    _buffer.clear();
    return *this;
}

void VDebug::appendInteger(qint64 value)
{
    if (!_hex) {
        _buffer.append(QByteArray::number(value));
        return;
    }
    // The sign follows the prefix: -255 is written as 0x-ff.
    _buffer.append("0x");
    if (value < 0)
        _buffer.append('-');
    // Negated in unsigned arithmetic, because the smallest qint64 has no positive counterpart: it
    // correctly yields 2 to the power 63.
    const quint64 magnitude = value < 0 ? quint64(0) - quint64(value) : quint64(value);
    _buffer.append(QByteArray::number(magnitude, 16));
}

void VDebug::appendUnsigned(quint64 value)
{
    if (_hex)
        _buffer.append("0x");
    _buffer.append(QByteArray::number(value, _hex ? 16 : 10));
}

VDebug& VDebug::operator<<(bool value)
{
    if (beginItem()) {
        _buffer.append(value ? "true" : "false");
        endItem();
    }
    return *this;
}

VDebug& VDebug::operator<<(char value)
{
    if (beginItem()) {
        _buffer.append(value);
        // The next item then opens a new line with its own header.
        if (value == '\n')
            _atLineStart = true;
        endItem();
    }
    return *this;
}

VDebug& VDebug::operator<<(QChar value)
{
    if (beginItem()) {
        _buffer.append('\'');
        _buffer.append(QString(value).toUtf8());
        _buffer.append('\'');
        if (value == QLatin1Char('\n'))
            _atLineStart = true;
        endItem();
    }
    return *this;
}

// The narrower integers share the two 64-bit versions below, so hex mode works alike for them. A
// short of -1 in hex is 0x-1, not 0xffff.
VDebug& VDebug::operator<<(short value) { return *this << static_cast<long long>(value); }
VDebug& VDebug::operator<<(unsigned short value) { return *this << static_cast<unsigned long long>(value); }
VDebug& VDebug::operator<<(int value) { return *this << static_cast<long long>(value); }
VDebug& VDebug::operator<<(unsigned int value) { return *this << static_cast<unsigned long long>(value); }
VDebug& VDebug::operator<<(long value) { return *this << static_cast<long long>(value); }
VDebug& VDebug::operator<<(unsigned long value) { return *this << static_cast<unsigned long long>(value); }

VDebug& VDebug::operator<<(long long value)
{
    if (beginItem()) {
        appendInteger(value);
        endItem();
    }
    return *this;
}

VDebug& VDebug::operator<<(unsigned long long value)
{
    if (beginItem()) {
        appendUnsigned(value);
        endItem();
    }
    return *this;
}

VDebug& VDebug::operator<<(float value) { return *this << static_cast<double>(value); }

VDebug& VDebug::operator<<(double value)
{
    if (beginItem()) {
        // Six significant digits: 1234567.0 appears as 1.23457e+06.
        _buffer.append(QByteArray::number(value, 'g', 6));
        endItem();
    }
    return *this;
}

VDebug& VDebug::operator<<(const char* text)
{
    if (beginItem()) {
        // A null pointer is made visible; QByteArray itself would turn it into an empty text.
        const QByteArray bytes(text ? text : "(null)");
        _buffer.append(bytes);
        // Just a newline at the very end starts a new headed line; one in the middle is copied
        // like any other character.
        if (bytes.endsWith('\n'))
            _atLineStart = true;
        endItem();
    }
    return *this;
}

VDebug& VDebug::operator<<(QLatin1String text)
{
    if (beginItem()) {
        _buffer.append(text.data(), text.size());
        if (text.endsWith(QLatin1Char('\n')))
            _atLineStart = true;
        endItem();
    }
    return *this;
}

VDebug& VDebug::operator<<(const QString& text)
{
    if (beginItem()) {
        _buffer.append(text.toUtf8());
        if (text.endsWith(QLatin1Char('\n')))
            _atLineStart = true;
        endItem();
    }
    return *this;
}

VDebug& VDebug::operator<<(const QByteArray& bytes)
{
    if (beginItem()) {
        // Bytes are taken as they are, and a newline at their end does not start a new headed
        // line.
        _buffer.append(bytes);
        endItem();
    }
    return *this;
}

VDebug& VDebug::operator<<(const VPrintable& printable)
{
    if (beginItem()) {
        // toString() runs only for an enabled line, so a costly one costs nothing when the level
        // is off.
        _buffer.append(printable.toString().toUtf8());
        endItem();
    }
    return *this;
}

VDebug& VDebug::operator<<(const void* pointer)
{
    if (beginItem()) {
        _buffer.append("0x");
        _buffer.append(QByteArray::number(reinterpret_cast<quintptr>(pointer), 16));
        endItem();
    }
    return *this;
}

// Runs inside the crash signal handler, so it formats on the stack and writes straight to the
// descriptor. It does not take the sink's lock, which the crashed thread may hold. On false the
// handler writes its report to standard error itself.
bool vDebugWriteCrashReport(VDebug::StreamId id, long utcOffsetSeconds, const char* text, size_t length)
{
    SinkTable& t = table();
    // Falls back instead of using getSink(), whose abort() would raise another signal in the
    // middle of the report.
    if (id.index() < 0 || id.index() >= t.nextSink.load())
        id = VDebug::STDERR;
    VDebug::VDebugSink* sink = t.sinks[id.index()].load();
    if (!sink)
        sink = t.sinks[VDebug::STDERR.index()].load();
    if (sink->isFree() || sink->fd() < 0)
        return false;

    char buffer[4096];
    VSignalSafeText line(buffer, sizeof buffer - 1);
    line.append('[');
    if (!sink->name().isEmpty())
        line.append(sink->name().constData(), size_t(sink->name().size())).append(' ');
    const VSignalSafeDateTime now = VSignalSafeDateTime::now(utcOffsetSeconds);
    line.appendUnsigned(unsigned(now.day), 10, 2).append('.');
    line.appendUnsigned(unsigned(now.month), 10, 2).append('.');
    line.appendUnsigned(unsigned(now.year), 10, 4).append(' ');
    line.appendUnsigned(unsigned(now.hour), 10, 2).append(':');
    line.appendUnsigned(unsigned(now.minute), 10, 2).append(':');
    line.appendUnsigned(unsigned(now.second), 10, 2);
    if (_timestampWithMilliseconds.load())
        line.append('.').appendUnsigned(unsigned(now.millisecond), 10, 3);
    line.append(' ');
    if (_printProcessIdAndThreadId.load()) {
        line.append('p').appendDecimal(::getpid()).append("/t").appendDecimal(::gettid()).append(' ');
    }
    // Labelled ERROR and written whatever the sink's threshold is.
    line.append(_debugLevelStrings[VDebug::ERROR + 1]).append("] ");
    // Room for the newline is kept back by the capacity above.
    line.append(text, length);
    buffer[line.length()] = '\n';
    const char* at = buffer;
    size_t left = line.length() + 1;
    while (left > 0) {
        // write() may take part of the line, so the loop goes on from there, and an interrupted
        // call is repeated. On an error after a partial write the result is still false, so the
        // report may show up in both places.
        const ssize_t n = ::write(sink->fd(), at, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        left -= size_t(n);
    }
    return true;
}

void VDebug::registerCrashHandler(StreamId id)
{
    // The other settings keep their defaults: a dump is written to the default directory and no
    // debugger break is made. These replace whatever an earlier registration asked for.
    VCrashHandler::Settings settings;
    settings.report = VCrashHandler::Report::LogStream;
    settings.stream = id;
    VCrashHandler::install(settings);
}
