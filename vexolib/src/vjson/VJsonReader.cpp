/*
 * Turns JSON text into a tree of VJsonValue in one pass over the UTF-16 text, and collects
 * messages with line and column instead of throwing. parse() looks for the first bracket and calls
 * readContents(), which acts on one character at a time and recurses through openContainer(). Each
 * open container has a Level that holds the latest value back until a comma, a closing bracket or
 * the end of the text lets store() move it in, because a string may still become a key or be
 * continued. Position, depth, waiting comments and the table of shared names are members, so a
 * reader handles one text at a time.
 */
#include "VJsonReader.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <utility>

namespace {

// Four UTF-16 spaces side by side. The units are equal, so the comparison in skipBlanks() holds in
// either byte order.
constexpr std::uint64_t FOUR_BLANKS = 0x0020002000200020ull;

// FNV-1a: member names are short, and this is cheaper than a general hash
// for them.
std::size_t hashKey(QStringView key)
{
    // Mixes in a whole UTF-16 unit per step rather than a byte, so the results differ from
    // bytewise FNV-1a for the same text. They serve only as slots in the table of sharedKey().
    std::uint32_t hash = 2166136261u;
    for (const QChar c : key) {
        hash ^= c.unicode();
        hash *= 16777619u;
    }
    return hash;
}

bool isBlank(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool endsLiteral(char16_t c)
{
    switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '\b':
    case ',':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}':
        return true;
    default:
        return false;
    }
}

// Takes an int so that the -1 for the end of the text can be passed in and is answered with -1 as
// well.
int hexDigit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Succeeds only if the whole range is one number that fits T. "12.5" stops at the point and
// "3000000000" overflows an int; both give false, and the caller goes on to a wider type.
template <typename T>
bool toInteger(const char* begin, const char* end, T& out)
{
    const auto result = std::from_chars(begin, end, out, 10);
    return result.ec == std::errc() && result.ptr == end;
}

// Decimal text to a finite double, whatever the process's locale. Values
// too small for a double read as 0 or a subnormal number, as JSON wants.
// `end` must point to a NUL.
bool toDouble(const char* begin, const char* end, double& out)
{
    if (begin == end)
        return false;
    const auto result = std::from_chars(begin, end, out, std::chars_format::general);
    if (result.ptr != end)
        return false;
    // from_chars reports too large and too small alike and stores no result. strtod tells them
    // apart: 1e-999 becomes 0, while 1e999 becomes infinity and is refused below.
    if (result.ec == std::errc::result_out_of_range) {
        // Created once and kept for the life of the process; strtod_l needs it because the current
        // locale may expect a decimal comma.
        static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
        char* parsedEnd = nullptr;
        out = strtod_l(begin, &parsedEnd, cLocale);
        if (parsedEnd != end)
            return false;
    } else if (result.ec != std::errc()) {
        return false;
    }
    // Also refuses "-inf" and "-nan", which from_chars accepts as numbers.
    return std::isfinite(out);
}

QString literalText(QStringView token)
{
    return token.toString();
}

} // namespace

// The reading state of one open container, on the stack of its readContents() call. For a nested
// container, `container` is the `pending` of the level above, which must stay in place until the
// inner call returns.
struct VJsonReader::Level
{
    // `nothing` is a value without payload (moved from), which `pending`
    // takes over: it is only assigned to before it is read.
    Level(VJsonValue& c, bool object, VJsonValue& nothing)
        : container(c)
        , isObject(object)
        , array(object ? nullptr : c.asArray())
        , members(object ? c.asMap() : nullptr)
        , pending(std::move(nothing))
    {
    }

    VJsonValue& container;
    bool isObject;
    // `isObject` decides which of these two is set; the other is null.
    VJsonArray* array;
    VJsonObject* members;
    // The value read since the last ',' (if hasPending). A string that may
    // still turn into a key waits as `text` until it is needed as a value.
    VJsonValue pending;
    bool hasPending = false;
    // Set only together with hasPending. It tells whether the waiting value is in `text` or
    // already in `pending`.
    bool pendingIsText = false;
    QString text;
    bool textIsSharedKey = false; // `text` came from the shared member names
    int textLine = 0;
    QString key;
    // A flag of its own, because an empty name is a legal key.
    bool hasKey = false;

    bool pendingIsString() const { return hasPending && (pendingIsText || pending.isString()); }

    // Turns a waiting string into a value under the line where it began. store() must call this
    // before it moves `pending`, or the string would be lost.
    void materialize()
    {
        if (!pendingIsText)
            return;
        pending = stringValue(std::move(text), textLine);
        text.clear();
        pendingIsText = false;
    }
};

VJsonReader::VJsonReader(int flags, int maxMessages)
    : _flags(flags)
    , _maxMessages(maxMessages)
{
}

VJsonReader::~VJsonReader() = default;

// Counts the leading one bits: 0xE2 is 11100010 and gives 3, a plain ASCII byte has none and gives
// 1. A continuation byte such as 0x80 also gives 1; 0xFE and 0xFF give -1.
int VJsonReader::UTF8NumBytes(char byte)
{
    const unsigned char b = static_cast<unsigned char>(byte);
    int ones = 0;
    while (ones < 8 && (b & (0x80u >> ones)))
        ++ones;
    if (ones >= 7)
        return -1;
    return ones == 0 ? 1 : ones;
}

void VJsonReader::skipBlanks()
{
    while (_pos < _end) {
        const char16_t c = *_pos;
        if (c == ' ') {
            // Indentation comes in runs: four blanks at a time.
            const char16_t* start = _pos;
            ++_pos;
            std::uint64_t four;
            // At least four units must be left, or the copy would read past the end. memcpy also
            // spares any demand on the alignment of _pos.
            while (_end - _pos >= 4) {
                std::memcpy(&four, _pos, sizeof four);
                if (four != FOUR_BLANKS)
                    break;
                _pos += 4;
            }
            while (_pos < _end && *_pos == ' ')
                ++_pos;
            _column += static_cast<int>(_pos - start);
            continue;
        }
        if (c == '\t') {
            ++_column;
        } else if (c == '\n') {
            ++_line;
            _column = 1;
        } else if (c == '\r') {
            // Does not count a line, so "\r\n" counts as one.
            _column = 1;
        } else {
            return;
        }
        ++_pos;
    }
}

// Only looks ahead and moves nothing. A comment between name and colon hides the colon from it;
// the string can still become a key, and is then shared when the ':' is read.
bool VJsonReader::colonFollows(const char16_t* from) const
{
    while (from < _end && isBlank(*from))
        ++from;
    return from < _end && *from == ':';
}

void VJsonReader::addMessage(QStringList& list, const char* prefix, const QString& text, const char* tooMany)
{
    // The list ends at _maxMessages + 1 entries: with a maximum of 10, ten messages and the
    // closing notice, after which further ones are dropped.
    if (list.size() > _maxMessages)
        return;
    if (list.size() == _maxMessages) {
        list.append(QString::fromLatin1(tooMany));
        return;
    }
    // `text` is filled in last because it may quote the input: a "%1" inside it would otherwise be
    // taken for a marker by a later arg().
    list.append(QStringLiteral("%1: line %2, col %3 - %4")
                    .arg(QLatin1String(prefix))
                    .arg(_line)
                    .arg(_column)
                    .arg(text));
}

void VJsonReader::addError(const QString& text)
{
    addMessage(_errors, "Error", text, "Error: too many error messages - ignoring further errors");
}

// `flag` names a tolerated departure from JSON. Without it the same text counts as an error and so
// towards the result of parse(); reading goes on either way.
void VJsonReader::addWarning(int flag, const QString& text)
{
    if (_flags & flag)
        addMessage(_warnings, "Warning", text, "Error: too many warning messages - ignoring further warnings");
    else
        addError(text);
}

// Returns the number of entries in the error list, 0 for success; warnings do not count. Without a
// root the text is read all the same, for its messages.
int VJsonReader::parse(const QString& text, VJsonValue* root)
{
    _line = 1;
    _column = 1;
    _depth = 0;
    _stopped = false;
    _lastValue = nullptr;
    _commentsBefore.clear();
    _errors.clear();
    _warnings.clear();
    // Points into the caller's string, which must stay unchanged until parse() returns.
    _pos = reinterpret_cast<const char16_t*>(text.utf16());
    _end = _pos + text.size();

    VJsonValue scratch;
    if (!root)
        root = &scratch;

    int c;
    for (;;) {
        c = next();
        if (c == -1) {
            addError(QStringLiteral("Cannot find a start object/array character"));
            *root = VJsonValue();
            return _errors.size();
        }
        if (c == '[' || c == '{')
            break;
        if (c == '/')
            readComment();
    }

    const bool isObject = c == '{';
    *root = VJsonValue(isObject ? VJSONTYPE_OBJECT : VJSONTYPE_ARRAY);
    root->setLineNo(_line);
    if (!_commentsBefore.isEmpty()) {
        root->addComment(_commentsBefore, VJSON_COMMENT_BEFORE);
        _commentsBefore.clear();
    }
    // Lets a comment on the line of the opening bracket attach to the root.
    _lastValue = root;
    // Returns at the root's closing bracket; text after it is not read.
    readContents(*root, isObject);
    if (!_stopped && !_commentsBefore.isEmpty())
        addError(QStringLiteral("Cannot find a value for storing the comment (flag BEFORE)"));
    _lastValue = nullptr;
    _pos = _end = nullptr;
    // The names in the finished tree keep their own references to the shared text, so the table
    // can go.
    _keys.clear();
    _keyCount = 0;
    return _errors.size();
}

// Reads up to the bracket that closes this container, the end of the text or a stop. _depth goes
// up on entry and must come down on each way out, since openContainer() measures nesting by it.
void VJsonReader::readContents(VJsonValue& container, bool isObject)
{
    ++_depth;
    Level level(container, isObject, _nothing);
    while (!_stopped) {
        skipBlanks();
        const int c = next();
        switch (c) {
        case -1:
            addWarning(BRACKETS_TOLERATED, isObject ? QStringLiteral("'}' missing at end of file")
                                                    : QStringLiteral("']' missing at end of file"));
            // Keeps the last item of a cut-off text: "[1" still yields an array holding 1. Each
            // enclosing level then meets the end too and reports its own missing bracket.
            store(level, false);
            --_depth;
            return;
        case '"':
            readString(level);
            break;
        case ',':
            store(level, false);
            break;
        case '/':
            readComment();
            break;
        case ':':
            if (!isObject) {
                addError(QStringLiteral("':' cannot be used in array's values"));
            } else if (level.hasKey) {
                addError(QStringLiteral("':' not allowed where a 'name' string was already available"));
            } else if (!level.pendingIsString()) {
                addError(QStringLiteral("':' follows a value which is not of type 'string'"));
            } else {
                // textIsSharedKey says something only while the string waits as text; once it is a
                // value, the name has to be looked up again.
                const bool shared = level.pendingIsText && level.textIsSharedKey;
                level.key = level.pendingIsText ? std::move(level.text) : level.pending.asString();
                level.text.clear();
                if (!shared)
                    internKey(level.key);
                level.hasKey = true;
                level.hasPending = false;
                level.pendingIsText = false;
                // The string is a key now, not a value. A comment between ':' and the member's
                // value must not attach to it, so with comments stored in front it waits for that
                // value.
                _lastValue = nullptr;
            }
            break;
        case '[':
        case '{':
            openContainer(level, isObject, c == '[');
            break;
        case ']':
        case '}':
            if (isObject && c == ']')
                addWarning(BRACKETS_TOLERATED, QStringLiteral("Trying to close an object using the ']' (close-array) char"));
            else if (!isObject && c == '}')
                addWarning(BRACKETS_TOLERATED, QStringLiteral("Trying to close an array using the '}' (close-object) char"));
            // The wrong kind of bracket closes the container all the same: "[1}" gives a message
            // and an array holding 1.
            store(level, true);
            --_depth;
            return;
        default:
            readLiteral(level);
            break;
        }
    }
    // Reached only after a stop. Nothing is stored on the way out, so the unfinished containers of
    // the levels below the root are dropped, while items stored in the root remain.
    --_depth;
}

void VJsonReader::internKey(QString& key)
{
    key = sharedKey(key);
}

// Returns the table's copy of the name, adding it if new. The table uses linear probing, and its
// size stays a power of two so that the mask can replace a division.
QString VJsonReader::sharedKey(QStringView key)
{
    // Documents repeat the same few names in every object: one shared copy
    // of each saves an allocation per member for as long as the value lives.
    if (_keys.empty())
        _keys.resize(64);
    std::size_t mask = _keys.size() - 1;
    std::size_t slot = hashKey(key) & mask;
    // Ends because at least half of the slots are free. `used` marks a slot instead of its text,
    // since the empty name is a key too.
    while (_keys[slot].used) {
        const QString& text = _keys[slot].text;
        if (text.size() == key.size() &&
            (key.isEmpty() || std::memcmp(text.constData(), key.data(), std::size_t(key.size()) * sizeof(QChar)) == 0))
            return _keys[slot].text;
        slot = (slot + 1) & mask;
    }
    // Bounds the table for texts with very many different names. Known names are still shared; new
    // ones get a copy of their own.
    if (_keyCount >= MAX_SHARED_KEYS)
        return key.toString();
    // Keeps the table at most half full: with 64 slots the 32nd name still fits, and the 33rd
    // doubles the table to 128.
    if (std::size_t(_keyCount + 1) * 2 > _keys.size()) {
        std::vector<SharedKey> old(_keys.size() * 2);
        old.swap(_keys);
        mask = _keys.size() - 1;
        for (SharedKey& entry : old) {
            if (!entry.used)
                continue;
            std::size_t to = hashKey(entry.text) & mask;
            while (_keys[to].used)
                to = (to + 1) & mask;
            _keys[to] = std::move(entry);
        }
        // The slot found earlier belongs to the old mask, so it is searched again in the new
        // table.
        slot = hashKey(key) & mask;
        while (_keys[slot].used)
            slot = (slot + 1) & mask;
    }
    ++_keyCount;
    _keys[slot].text = key.toString();
    _keys[slot].used = true;
    return _keys[slot].text;
}

// A misplaced container is reported but still read, so its brackets stay paired and its contents
// are checked.
void VJsonReader::openContainer(Level& level, bool isObject, bool isArrayChar)
{
    if (isObject) {
        if (!level.hasKey)
            addError(isArrayChar ? QStringLiteral("'[' is not allowed here ('name' is missing")
                                 : QStringLiteral("'{' is not allowed here ('name' is missing"));
        else if (level.hasPending)
            addError(isArrayChar ? QStringLiteral("'[' cannot follow a 'value' text")
                                 : QStringLiteral("'{' must be a 'value'"));
    } else if (level.hasPending) {
        addError(isArrayChar ? QStringLiteral("'[' cannot follow a 'value'")
                             : QStringLiteral("'{' cannot follow a 'value' in JSON array"));
    }
    // The root is at depth 1, so MAX_DEPTH levels are accepted and the next one is refused. The
    // limit bounds the recursion and with it the use of the stack.
    if (_depth >= MAX_DEPTH) {
        addError(QStringLiteral("arrays and objects are nested deeper than %1 levels").arg(MAX_DEPTH));
        _stopped = true;
        return;
    }
    const int line = _line;
    // Drops a string still waiting here; otherwise materialize() would later overwrite the
    // container with it. In ["a" [1]] the inner array takes the place of "a", after an error.
    level.text.clear();
    level.pendingIsText = false;
    newValue(level, VJsonValue(isArrayChar ? VJSONTYPE_ARRAY : VJSONTYPE_OBJECT), line);
    readContents(level.pending, !isArrayChar);
    // Reading the contents left _lastValue on an inner item; a comment after the closing bracket
    // belongs to the container.
    _lastValue = &level.pending;
}

VJsonValue VJsonReader::stringValue(QString&& text, int line)
{
    VJsonValue value(VJSONTYPE_STRING);
    value.data->_string = std::move(text);
    value.data->_lineNo = line;
    return value;
}

// Makes `value` the level's pending value and hands it the comments waiting in front. _lastValue
// then points into the level, until store() moves the value on.
void VJsonReader::newValue(Level& level, VJsonValue&& value, int line)
{
    value.data->_lineNo = line; // a new value: no other copy sees the change
    if (!_commentsBefore.isEmpty()) {
        value.addComment(_commentsBefore, VJSON_COMMENT_BEFORE);
        _commentsBefore.clear();
    }
    level.pending = std::move(value);
    level.hasPending = true;
    _lastValue = &level.pending;
}

void VJsonReader::store(Level& level, bool atClosingBracket)
{
    if (!level.hasPending && !level.hasKey) {
        // A closing bracket with nothing pending is fine, as in "[]" or after a trailing comma,
        // but "[,1]" is reported.
        if (!atClosingBracket)
            addError(QStringLiteral("key or value is missing for JSON value"));
        return;
    }
    level.materialize();
    if (level.isObject) {
        if (!level.hasPending) {
            addError(QStringLiteral("cannot store the value: 'value' is missing for JSON object type"));
        } else if (!level.hasKey) {
            addError(QStringLiteral("cannot store the value: 'key' is missing for JSON object type"));
        } else {
            // The value has moved into the container, so _lastValue must follow it: in "1, // one"
            // the comment comes after the comma and still finds its value.
            _lastValue = &level.members->emplace(std::move(level.key), std::move(level.pending)).value();
        }
    } else {
        if (!level.hasPending)
            addError(QStringLiteral("cannot store the item: 'value' is missing for JSON array type"));
        if (level.hasKey)
            addError(QStringLiteral("cannot store the item: 'key' ('%1') is not permitted in JSON array type").arg(level.key));
        if (level.hasPending)
            level.array->append(std::move(level.pending));
        else
            level.array->append(VJsonValue(VJSONTYPE_EMPTY));
        _lastValue = &level.array->last();
    }
    // Cleared after an error too, so an incomplete item such as the "a" in {"a"} is dropped and
    // the next one starts afresh.
    level.hasPending = false;
    level.hasKey = false;
    level.key.clear();
}

void VJsonReader::readString(Level& level)
{
    const int line = _line;
    QString text;
    // Most strings hold no escapes and no line ends: they are taken in one
    // piece, and a member name is shared with the other members of that
    // name.
    const char16_t* end = _pos;
    // Scans without moving _pos, so that a string with an escape or a line end can be read again
    // from its start by the slower loop below.
    while (end < _end && *end != '"' && *end != '\\' && *end != '\n' && *end != '\r')
        ++end;
    if (end < _end && *end == '"') {
        const QStringView view(_pos, end - _pos);
        // The extra column is for the closing quote. No line end lies in the piece, so _line stays
        // as it is.
        _column += static_cast<int>(end - _pos) + 1;
        _pos = end + 1;
        const bool isKey = level.isObject && !level.hasPending && !level.hasKey && colonFollows(_pos);
        return storeString(level, isKey ? sharedKey(view) : view.toString(), line, isKey);
    }
    for (;;) {
        const char16_t* start = _pos;
        while (_pos < _end && *_pos != '"' && *_pos != '\\' && *_pos != '\n' && *_pos != '\r')
            ++_pos;
        if (_pos > start) {
            text.append(QStringView(start, _pos - start));
            _column += static_cast<int>(_pos - start);
        }
        const int c = next();
        // The end of the text closes the string like a quote; the message comes from
        // readContents(), which then misses the bracket.
        if (c == -1 || c == '"')
            break;
        if (c != '\\') {
            text.append(QChar(c));
            continue;
        }
        const int escaped = next();
        switch (escaped) {
        // Leaves only the switch; the loop then meets the end again and stops.
        case -1:
            break;
        case '"':
        case '\\':
        case '/':
            text.append(QChar(escaped));
            break;
        case 'b':
            text.append(QLatin1Char('\b'));
            break;
        case 'f':
            text.append(QLatin1Char('\f'));
            break;
        case 'n':
            text.append(QLatin1Char('\n'));
            break;
        case 'r':
            text.append(QLatin1Char('\r'));
            break;
        case 't':
            text.append(QLatin1Char('\t'));
            break;
        case 'u': {
            int code = 0;
            int digits = 0;
            while (digits < 4 && hexDigit(peek()) >= 0) {
                code = code * 16 + hexDigit(next());
                ++digits;
            }
            if (digits < 4)
                addError(QStringLiteral("unicode sequence must contain 4 hex digits"));
            else
                text.append(QChar(static_cast<char16_t>(code)));
            break;
        }
        default:
            addError(QStringLiteral("Unknown escaped character '\\%1'").arg(QChar(escaped)));
            break;
        }
    }

    storeString(level, std::move(text), line, false);
}

// A first string waits in the level, as it may yet be a key. A second one directly after it is
// joined on, so "ab" "cd" reads as "abcd", with a warning or an error.
void VJsonReader::storeString(Level& level, QString&& text, int line, bool isSharedKey)
{
    if (!level.hasPending) {
        level.hasPending = true;
        level.textIsSharedKey = isSharedKey;
        level.pendingIsText = true;
        level.text = std::move(text);
        level.textLine = line;
        // A comment may need the value itself, and a value waiting for it
        // must get it at once.
        if ((_flags & STORE_COMMENTS) || !_commentsBefore.isEmpty()) {
            level.pendingIsText = false;
            newValue(level, stringValue(std::move(level.text), line), line);
            level.text.clear();
        }
    } else if (level.pendingIsString()) {
        addWarning(MULTILINE_STRINGS, QStringLiteral("Multiline strings are not allowed by JSON syntax"));
        // The joined text is no longer the table's copy, so a ':' after it has to look the name
        // up.
        level.textIsSharedKey = false;
        if (level.pendingIsText)
            level.text += text;
        else
            level.pending.cat(text);
    } else {
        addError(QStringLiteral("String value '%1' cannot follow another value").arg(text));
    }
}

void VJsonReader::readLiteral(Level& level)
{
    const int line = _line;
    const char16_t* start = _pos - 1; // the first character is read already
    while (_pos < _end && !endsLiteral(*_pos))
        ++_pos;
    // next() has already counted the first character, hence the 1 taken off.
    _column += static_cast<int>(_pos - start - 1);
    const QStringView token(start, _pos - start);

    // The earlier value stays and this one is dropped: "[1 2]" yields an array holding 1, and an
    // error.
    if (level.hasPending) {
        addError(QStringLiteral("Value '%1' cannot follow a value: ',' or ':' missing?").arg(literalText(token)));
        return;
    }

    const char16_t first = token.at(0).unicode();
    if (first == '+' || first == '-' || (first >= '0' && first <= '9')) {
        // The token as NUL-terminated ASCII, on the stack unless it is long.
        char small[64];
        std::string large;
        const std::size_t length = static_cast<std::size_t>(token.size());
        char* ascii = small;
        // Up to 63 characters leave room for the NUL in the array. From 64 on the string is used,
        // whose own terminator takes the NUL written below.
        if (length >= sizeof small) {
            large.resize(length);
            ascii = large.data();
        }
        bool isAscii = true;
        for (std::size_t i = 0; i < length; ++i) {
            const char16_t ch = token[qsizetype(i)].unicode();
            // Without this test the cast could make a digit of another letter: U+0131 would turn
            // into '1'.
            if (ch > 0x7f) {
                isAscii = false;
                break;
            }
            ascii[i] = static_cast<char>(ch);
        }
        ascii[length] = '\0';
        const char* const end = ascii + length;
        int intValue = 0;
        unsigned int uintValue = 0;
        double doubleValue = 0.0;
        if (isAscii) {
            if (first == '+') {
                const char* rest = ascii + 1;
                const bool signFree = rest != end && *rest != '+' && *rest != '-';
                if (signFree && toInteger(rest, end, uintValue))
                    return newValue(level, VJsonValue(uintValue), line);
                if (signFree && toDouble(rest, end, doubleValue))
                    return newValue(level, VJsonValue(doubleValue), line);
            } else if (first == '-') {
                if (toInteger(ascii, end, intValue))
                    return newValue(level, VJsonValue(intValue), line);
                if (toDouble(ascii, end, doubleValue))
                    return newValue(level, VJsonValue(doubleValue), line);
            } else {
                // Takes the narrowest type that fits: 42 is an int, 3000000000 an unsigned int,
                // 5000000000 and 1.5 are doubles.
                if (toInteger(ascii, end, intValue))
                    return newValue(level, VJsonValue(intValue), line);
                if (toInteger(ascii, end, uintValue))
                    return newValue(level, VJsonValue(uintValue), line);
                if (toDouble(ascii, end, doubleValue))
                    return newValue(level, VJsonValue(doubleValue), line);
            }
        }
        addError(QStringLiteral("Value '%1' is incorrect (did you forget quotes?)").arg(literalText(token)));
        return;
    }

    // The literals as they should be written first, then in any case.
    if (token == u"null")
        return newValue(level, VJsonValue(), line);
    if (token == u"true")
        return newValue(level, VJsonValue(true), line);
    if (token == u"false")
        return newValue(level, VJsonValue(false), line);
    static const char* const words[] = {"null", "true", "false"};
    for (const char* word : words) {
        const QLatin1String literal(word);
        // Only other spellings get this far. "TRUE" gives the value true, with a warning or an
        // error depending on CASE_TOLERATED.
        if (token.compare(literal, Qt::CaseInsensitive) != 0)
            continue;
        if (token != literal)
            addWarning(CASE_TOLERATED, QStringLiteral("the '%1' literal must be lowercase").arg(literal));
        if (word[0] == 'n')
            newValue(level, VJsonValue(), line);
        else
            newValue(level, VJsonValue(word[0] == 't'), line);
        return;
    }
    addError(QStringLiteral("Unrecognized literal '%1' (did you forget quotes?)").arg(literalText(token)));
}

// Stops a line comment before its line end, which skipBlanks() then counts. The stored text
// includes the comment signs.
void VJsonReader::readComment()
{
    const int line = _line;
    const char16_t* start = _pos - 1; // the '/' is read already
    const int kind = peek();
    if (kind == '/') {
        while (_pos < _end && *_pos != '\n' && *_pos != '\r')
            next();
    } else if (kind == '*') {
        next();
        int previous = 0;
        for (int c = next(); c != -1; c = next()) {
            if (previous == '*' && c == '/')
                break;
            previous = c;
        }
    } else {
        addError(QStringLiteral("Strange '/' (did you want to insert a comment?)"));
        int previous = 0;
        while (_pos < _end && *_pos != '\n' && *_pos != '\r') {
            const int c = next();
            if (previous == '*' && c == '/')
                break;
            previous = c;
        }
        return;
    }
    addWarning(COMMENTS_TOLERATED,
               QStringLiteral("Comments may be tolerated in JSON text but they are not part of JSON syntax"));
    commentRead(QStringView(start, _pos - start).toString(), line);
}

void VJsonReader::commentRead(const QString& comment, int line)
{
    if (!(_flags & STORE_COMMENTS))
        return;
    // The line is that on which the value began, so a comment behind the closing bracket of a
    // container spanning several lines does not match. A match goes before the choice made by
    // COMMENTS_AFTER.
    if (_lastValue && _lastValue->getLineNo() == line) {
        _lastValue->addComment(comment, VJSON_COMMENT_SAME_LINE);
    } else if (_flags & COMMENTS_AFTER) {
        if (_lastValue)
            _lastValue->addComment(comment, VJSON_COMMENT_AFTER);
        else
            addError(QStringLiteral("Cannot find a value for storing the comment (flag AFTER)"));
    } else {
        // Waits for the next value, which takes it in newValue(); parse() reports an error if none
        // comes.
        _commentsBefore.append(comment);
    }
}
