#pragma once

#include "VexoLibExport.h"

#include <QByteArray>
#include <QChar>
#include <QLatin1String>
#include <QString>
#include <QtGlobal>

class VPrintable;

// Named log streams and the short-lived line objects that write to them.
//
//   VDebug::StreamId id = VDebug::registerStream("ext", "/var/log/vexo/ext.log");
//   vDebugError(id) << "cannot read" << path << flush;
//
// Every flush writes its text (one or more headed lines) to the stream's file
// with a single write(2) on an O_APPEND descriptor, so lines of several
// threads or processes sharing one file never interleave. Writes to a regular
// file hold a shared flock(2) on it and rotation holds an exclusive one, so
// rotation by any process loses no line.
//
// Thread safety: the static functions may be called from any thread; a
// stream must not be unregistered while another thread writes to it. A line
// object belongs to the thread that built it.
class VEXOLIB_EXPORT VDebug
{
public:
    using debug_level_t = int;
    enum : int { SYSTEM = -1, ERROR = 0, WARNING = 1, NOTICE = 2, DBG1 = 3, DBG2 = 4, DBG3 = 5 };

    class VEXOLIB_EXPORT StreamId
    {
    public:
        explicit constexpr StreamId(qint32 index = 0) : _index(index) {}
        constexpr qint32 index() const { return _index; }
        constexpr bool operator==(const StreamId& other) const { return _index == other._index; }

    private:
        qint32 _index;
    };

    class VDebugSink;

    static const StreamId STDOUT;
    static const StreamId STDERR;
    static constexpr int MAX_STREAMS = 50;

    // Opens (creating if needed) `fileName` for appending and installs a
    // stream at threshold ERROR. Answers STDERR when the file cannot be
    // opened; the slot then stays free for the next registration. Throws
    // VException when all slots are in use.
    static StreamId registerStream(const QByteArray& name, const char* fileName);
    // Closes the stream's file; later lines written through `id` are
    // discarded. STDOUT, STDERR and unknown ids are ignored.
    static void unregisterStream(StreamId id);

    // Levels outside ERROR..DBG3 are stored as ERROR.
    static void setDebugLevel(StreamId id, int level);
    static debug_level_t getDebugLevel(StreamId id);

    // Rotates the stream's file once it grows beyond `megabytes` MB; 0
    // disables rotation. Negative sizes are refused with a message on
    // standard error. Only regular files rotate.
    static void setRotationSize(StreamId id, int megabytes);
    static void setRotationSizeBytes(StreamId id, qint64 bytes);

    // Process-wide header options; set them before other threads log.
    static void setTimestampWithMilliseconds(bool withMilliseconds);
    static void setPrintProcessIdAndThreadId(bool print);
    static bool getPrintProcessIdAndThreadId();

    // Makes `id` the stream on which a crash of this process is reported,
    // and installs the crash handler (see VCrashHandler) writing a minidump
    // to "<temporary directory>/vexo_dump-<euid>/p<pid>.mdmp". The line
    // reads "<executable> (pid <pid>) has exited unexpectedly. Minidump is
    // at <path>". A later registration, of a stream or of another crash
    // report, replaces this one.
    static void registerCrashHandler(StreamId id);

    VDebug(const VDebug& other);
    VDebug& operator=(const VDebug& other);
    // Discards a pending, unflushed line.
    ~VDebug();

    VDebug& operator<<(bool value);
    VDebug& operator<<(char value);
    VDebug& operator<<(QChar value);
    VDebug& operator<<(short value);
    VDebug& operator<<(unsigned short value);
    VDebug& operator<<(int value);
    VDebug& operator<<(unsigned int value);
    VDebug& operator<<(long value);
    VDebug& operator<<(unsigned long value);
    VDebug& operator<<(long long value);
    VDebug& operator<<(unsigned long long value);
    VDebug& operator<<(float value);
    VDebug& operator<<(double value);
    VDebug& operator<<(const char* text);
    VDebug& operator<<(QLatin1String text);
    VDebug& operator<<(const QString& text);
    VDebug& operator<<(const QByteArray& bytes);
    VDebug& operator<<(const VPrintable& printable);
    VDebug& operator<<(const void* pointer);
    VDebug& operator<<(VDebug& (*manipulator)(VDebug&)) { return manipulator(*this); }

    VDebug& space();
    VDebug& nospace();
    VDebug& setHexMode(bool hex);
    // Writes the pending text as one line (a newline streamed earlier makes
    // several headed lines), then runs the stream's rotation check.
    VDebug& flush();

private:
    friend VEXOLIB_EXPORT VDebug vDebugSystem(StreamId);
    friend VEXOLIB_EXPORT VDebug vDebugError(StreamId);
    friend VEXOLIB_EXPORT VDebug vDebugWarning(StreamId);
    friend VEXOLIB_EXPORT VDebug vDebugNotice(StreamId);
    friend VEXOLIB_EXPORT VDebug vDebug1(StreamId);
    friend VEXOLIB_EXPORT VDebug vDebug2(StreamId);
    friend VEXOLIB_EXPORT VDebug vDebug3(StreamId);

    VDebug(StreamId id, debug_level_t level);

    static VDebugSink* getSink(StreamId id);

    bool beginItem();
    void endItem();
    void appendInteger(qint64 value);
    void appendUnsigned(quint64 value);
    void printNewLineHeader();
    void printTimestamp();
    void printProcessIdAndThreadId();
    void printDebugLevel();

    VDebugSink* _sink;
    debug_level_t _level;
    bool _atLineStart = true;
    bool _spacing = true;
    QByteArray _buffer;
    bool _enabled;
    bool _hex = false;
};

VEXOLIB_EXPORT VDebug vDebugSystem(VDebug::StreamId id);
VEXOLIB_EXPORT VDebug vDebugError(VDebug::StreamId id);
VEXOLIB_EXPORT VDebug vDebugWarning(VDebug::StreamId id);
VEXOLIB_EXPORT VDebug vDebugNotice(VDebug::StreamId id);
VEXOLIB_EXPORT VDebug vDebug1(VDebug::StreamId id);
VEXOLIB_EXPORT VDebug vDebug2(VDebug::StreamId id);
VEXOLIB_EXPORT VDebug vDebug3(VDebug::StreamId id);

// Ends every message: `vDebugError(id) << "text" << flush;`
VEXOLIB_EXPORT VDebug& flush(VDebug& line);
