/*
 * Turns a chain of engine call frames, which may change under another thread, into text and a
 * frame count. read() walks the chain several times, keeps the two latest walks side by side and
 * stops when they agree; each walk starts with an empty text. walk() follows pointers and strings
 * through FrameReader, builds one line at a time in Text and records a FrameKey per frame shown
 * for the comparison. A failed read ends the walk but keeps the lines finished before it, and
 * notes at the end say what was left out or went wrong.
 */
#include "PhpStackReader.h"

#include "PhpEngine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vexoutils {

namespace {

using FunctionCommon = decltype(zend_function::common);

// Room kept at the text's end for the lines about the reading itself.
constexpr std::size_t NoteReserve = 320;
// Room for both names, the path and the short parts between them: 200 * 2 + 400 + 64 = 864 bytes.
constexpr std::size_t LineBytes =
    PhpStackReader::MaxNameBytes * 2 + PhpStackReader::MaxFileBytes + 64;
// Internal frames passed over while looking for the user code that called
// an internal function.
constexpr int MaxCallerHops = 16;

const char* includeKind(uint32_t extendedValue)
{
    switch (extendedValue) {
    case ZEND_EVAL:
        return "eval()";
    case ZEND_INCLUDE:
        return "include()";
    case ZEND_INCLUDE_ONCE:
        return "include_once()";
    case ZEND_REQUIRE:
        return "require()";
    case ZEND_REQUIRE_ONCE:
        return "require_once()";
    default:
        return "{main}";
    }
}

} // namespace

// The answer's text: whole lines, within the capacity less the room kept
// for notes, which only notes may use.
class PhpStackReader::Text
{
public:
    Text(char* out, std::size_t capacity)
        : _out(out)
        , _capacity(capacity)
    {
    }

    std::size_t length() const { return _length; }
    void clear() { _length = 0; }

    void beginLine() { _lineLength = 0; }
    void add(const char* bytes, std::size_t n)
    {
        // Bytes beyond the line's room are dropped without a sign.
        for (std::size_t i = 0; i < n && _lineLength < LineBytes; ++i) {
            const unsigned char c = static_cast<unsigned char>(bytes[i]);
            // A name or path must not break the one-line-per-frame form.
            _line[_lineLength++] = (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
        }
    }
    void add(const char* text) { add(text, std::strlen(text)); }
    void addNumber(uint64_t value)
    {
        char digits[24];
        const int n = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
        add(digits, static_cast<std::size_t>(n));
    }
    // Adds the line when it fits before the room kept for notes.
    bool endLine() { return append(NoteReserve); }
    // A note: a whole line of its own, into the kept room.
    void note(const char* text)
    {
        beginLine();
        add(text);
        append(0);
    }
    void noteCount(const char* before, uint64_t count, const char* after)
    {
        beginLine();
        add(before);
        addNumber(count);
        add(after);
        append(0);
    }

private:
    // Appends the line and its newline whole or not at all, leaving `reserve` bytes free. The
    // first test keeps the unsigned subtraction from wrapping when the capacity is smaller than
    // the reserve. With a capacity of 1000 and a reserve of 320, frame lines may fill 680 bytes.
    bool append(std::size_t reserve)
    {
        if (_capacity < reserve || _length + _lineLength + 1 > _capacity - reserve)
            return false;
        std::memcpy(_out + _length, _line, _lineLength);
        _length += _lineLength;
        _out[_length++] = '\n';
        return true;
    }

    char* _out;
    std::size_t _capacity;
    std::size_t _length = 0;
    char _line[LineBytes];
    std::size_t _lineLength = 0;
};

namespace {

// One frame's parts, as read.
struct FrameReader
{
    MemoryReader& memory;

    // Reads one member of an engine structure by its offset, without touching the structure
    // directly; a null `base` counts as a failed read.
    template <typename T>
    bool field(const void* base, std::size_t offset, T* into)
    {
        return base && memory.readValue(static_cast<const char*>(base) + offset, into);
    }

    // Adds at most `max` bytes of `string`: its head, or for a path its
    // tail, where the file's name is. False when it cannot be read.
    bool addString(PhpStackReader::Text& text, const zend_string* string, std::size_t max, bool tail);

    bool line(const zend_execute_data& frame, uint32_t* line)
    {
        *line = 0;
        return !frame.opline || field(frame.opline, offsetof(zend_op, lineno), line);
    }

    bool userFile(const zend_function* function, const zend_string** file)
    {
        return field(function, offsetof(zend_op_array, filename), file);
    }
};

} // namespace

bool FrameReader::addString(PhpStackReader::Text& text, const zend_string* string, std::size_t max, bool tail)
{
    std::size_t length;
    if (!string || !field(string, offsetof(zend_string, len), &length))
        return false;
    std::size_t from = 0;
    std::size_t n = length;
    // `length` may be garbage from a string freed meanwhile, so no more than `max` bytes are read
    // whatever it says. A path of 507 bytes with a `max` of 400 is read from byte 107 and gets
    // leading dots.
    if (length > max) {
        n = max;
        if (tail) {
            from = length - max;
            text.add("...");
        }
    }
    char bytes[PhpStackReader::MaxFileBytes > PhpStackReader::MaxNameBytes ? PhpStackReader::MaxFileBytes
                                                                           : PhpStackReader::MaxNameBytes];
    if (n > sizeof bytes)
        n = sizeof bytes;
    if (!memory.read(reinterpret_cast<const char*>(string) + offsetof(zend_string, val) + from, bytes, n))
        return false;
    text.add(bytes, n);
    if (length > max && !tail)
        text.add("...");
    return true;
}

bool PhpStackReader::Walk::agreesWith(const Walk& other) const
{
    // The key counts are compared first, so that the loop below meets only entries both walks have
    // filled.
    if (keyCount != other.keyCount || frames != other.frames || readFailed != other.readFailed ||
        loops != other.loops || countCut != other.countCut || result != other.result)
        return false;
    for (std::size_t i = 0; i < keyCount; ++i)
        if (!(keys[i] == other.keys[i]))
            return false;
    return true;
}

PhpStackReader::PhpStackReader(MemoryReader& memory, const void* currentFrame)
    : _memory(memory)
    , _currentFrame(currentFrame)
{
}

int32_t PhpStackReader::read(char* text, std::size_t capacity, std::size_t* length)
{
    Text answer(text, capacity);
    int current = 0;
    bool agreed = false;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        // The text belongs to the walk about to run, so after the loop it matches the walk made
        // last.
        answer.clear();
        walk(_walks[current], answer);
        if (attempt > 0 && _walks[current].agreesWith(_walks[1 - current])) {
            agreed = true;
            break;
        }
        current = 1 - current;
    }
    // `current` is flipped after each walk that finds no agreement, so the last walk is then the
    // other one.
    const Walk& last = _walks[agreed ? current : 1 - current];
    if (!agreed && last.frames > 0)
        answer.note("... the stack changed while it was read; this is the last reading");
    *length = answer.length();
    return last.result;
}

void PhpStackReader::walk(Walk& walk, Text& text)
{
    walk = Walk{};
    FrameReader reader{_memory};
    const zend_execute_data* address = nullptr;
    if (!_memory.readValue(_currentFrame, &address)) {
        walk.readFailed = true;
        walk.result = -EFAULT;
        text.note("... the engine's current frame cannot be read");
        return;
    }

    std::size_t shown = 0;
    bool textFull = false;
    bool userSeen = false;
    // Past the frames read in full, only the chain is followed, to count
    // the rest; a loop there is found by Brent's method.
    const zend_execute_data* tortoise = nullptr;
    // `tortoise` waits while `lambda` counts the steps from it, and moves up after 1, 2, 4, 8
    // steps and so on. It thus gets into a loop at some point and then waits long enough for the
    // chain to come round to it, without a list of the frames visited.
    std::size_t power = 1;
    std::size_t lambda = 1;
    // Also bounds a loop of frames that are no calls, which no check of
    // the frames shown sees.
    std::size_t hops = 0;

    while (address) {
        if (++hops > MaxFrames + MaxCountedFrames) {
            walk.countCut = true;
            break;
        }
        if (walk.frames >= MaxFrames) {
            const zend_execute_data* next = nullptr;
            if (!reader.field(address, offsetof(zend_execute_data, prev_execute_data), &next)) {
                walk.readFailed = true;
                break;
            }
            ++walk.frames;
            if (!tortoise)
                tortoise = address;
            if (next && next == tortoise) {
                walk.loops = true;
                break;
            }
            if (power == lambda) {
                tortoise = next;
                power *= 2;
                lambda = 0;
            }
            ++lambda;
            address = next;
            continue;
        }

        // A frame can be in a proper chain only once, so an address seen before proves a loop;
        // with at most MaxFrames keys a plain search will do.
        for (std::size_t i = 0; i < walk.keyCount; ++i)
            if (walk.keys[i].frame == address)
                walk.loops = true;
        if (walk.loops)
            break;

        zend_execute_data frame;
        FunctionCommon common;
        // The frame is copied whole, so that the steps below work on one copy and not on memory
        // that changes under them. Of the function only the common part is read, since an internal
        // function's structure may be shorter than the whole union.
        if (!_memory.readValue(address, &frame) ||
            (frame.func && !_memory.read(frame.func, &common, sizeof common))) {
            walk.readFailed = true;
            break;
        }
        if (!frame.func) {
            // Not a call: nothing to show.
            address = frame.prev_execute_data;
            continue;
        }

        const bool user = ZEND_USER_CODE(common.type);
        uint32_t line = 0;
        const zend_string* file = nullptr;
        bool located = true;
        // Once false, the line being built is given up: it is never ended, so its half-finished
        // text does not reach the answer.
        bool ok = true;
        text.beginLine();
        if (common.function_name) {
            const zend_class_entry* scope = common.scope;
            const char* separator = "::";
            if (Z_TYPE(frame.This) == IS_OBJECT) {
                separator = "->";
                if (!scope)
                    ok = reader.field(Z_OBJ(frame.This), offsetof(zend_object, ce), &scope);
            }
            const zend_string* className = nullptr;
            if (ok && scope) {
                ok = reader.field(scope, offsetof(zend_class_entry, name), &className) &&
                     reader.addString(text, className, MaxNameBytes, false);
                text.add(separator);
            }
            ok = ok && reader.addString(text, common.function_name, MaxNameBytes, false);
            text.add("()");
        } else {
            // A file's top-level code: the script's own, or a file that
            // the calling frame's include or eval runs.
            const char* kind = "{main}";
            const zend_op* callerLine = nullptr;
            if (frame.prev_execute_data) {
                uint8_t opcode = 0;
                uint32_t extended = 0;
                // The code itself does not tell how it was started; the instruction its caller
                // stands at does. An instruction other than ZEND_INCLUDE_OR_EVAL leaves the label
                // {main}.
                ok = reader.field(frame.prev_execute_data, offsetof(zend_execute_data, opline), &callerLine);
                if (ok && callerLine) {
                    ok = reader.field(callerLine, offsetof(zend_op, opcode), &opcode) &&
                         reader.field(callerLine, offsetof(zend_op, extended_value), &extended);
                    if (opcode == ZEND_INCLUDE_OR_EVAL)
                        kind = includeKind(extended);
                }
            }
            text.add(kind);
        }

        if (ok && user) {
            ok = reader.userFile(frame.func, &file) && reader.line(frame, &line);
        } else if (ok) {
            // The user code that called the internal function.
            located = false;
            const zend_execute_data* caller = frame.prev_execute_data;
            for (int hop = 0; ok && caller && hop < MaxCallerHops && !located; ++hop) {
                zend_execute_data callerFrame;
                ok = _memory.readValue(caller, &callerFrame);
                uint8_t type = ZEND_INTERNAL_FUNCTION;
                if (ok && callerFrame.func)
                    ok = reader.field(callerFrame.func, offsetof(FunctionCommon, type), &type);
                if (ok && callerFrame.func && ZEND_USER_CODE(type)) {
                    ok = reader.userFile(callerFrame.func, &file) && reader.line(callerFrame, &line);
                    located = true;
                }
                caller = callerFrame.prev_execute_data;
            }
        }
        if (ok) {
            text.add(" ");
            if (located && file) {
                ok = reader.addString(text, file, MaxFileBytes, true);
                text.add(":");
                text.addNumber(line);
            } else {
                text.add("[internal function]");
            }
        }
        // The failing frame is neither counted nor keyed, which is why the note below numbers it
        // `frames + 1`.
        if (!ok) {
            walk.readFailed = true;
            break;
        }

        // The line counts for the comparison only beyond the innermost user frame. An internal
        // function on top shows that same moving line, so it is left out there too: sleep() and
        // the user function calling it both get 0, the next user frame its real line.
        walk.keys[walk.keyCount++] = FrameKey{address, frame.func, userSeen ? line : 0};
        if (user)
            userSeen = true;
        ++walk.frames;
        // Once a line does not fit, no later one is tried, not even a shorter one, so the frames
        // shown have no gap.
        if (!textFull && text.endLine())
            ++shown;
        else
            textFull = true;
        address = frame.prev_execute_data;
    }

    // Only a failure before the first complete frame becomes an error; later ones leave the count
    // reached so far as the result and add a note.
    if (walk.readFailed && walk.frames == 0) {
        walk.result = -EFAULT;
        text.note("... the innermost frame cannot be read");
        return;
    }
    walk.result = static_cast<int32_t>(walk.frames);
    if (walk.frames > shown)
        text.noteCount(walk.countCut ? "... more than " : "... ", walk.frames - shown, " more frames");
    else if (walk.countCut)
        text.note("... the chain of frames does not end");
    if (walk.readFailed)
        text.noteCount("... frame ", walk.frames + 1, " cannot be read");
    if (walk.loops)
        text.note("... the chain of frames loops back on itself");
}

} // namespace vexoutils
