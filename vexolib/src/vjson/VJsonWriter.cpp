/*
 * Turns a tree of values into JSON text by writing UTF-16 units straight into the caller's string
 * through a raw cursor. write() estimates the length, enlarges the string, sets the cursor and
 * limit, runs the recursive writeValue() and cuts the string to what was written. Output passes
 * through room(), and grow() renews the pointers when the string gets longer. The writing methods
 * therefore work only while write() is running; outside it _out is null. _level follows the
 * nesting and drives both indentation and the choice of sort buffer.
 */
#include "VJsonWriter.h"

#include "VException.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace {

bool isHighSurrogate(char16_t c)
{
    return c >= 0xd800 && c <= 0xdbff;
}

bool isLowSurrogate(char16_t c)
{
    return c >= 0xdc00 && c <= 0xdfff;
}

} // namespace

VJsonWriter::VJsonWriter(int style, int baseIndent, int step)
    : _style(style)
    , _baseIndent(style == 0 ? 0 : baseIndent)
    , _step(style == 0 ? 0 : step)
{
}

VJsonWriter::~VJsonWriter() = default;

// Adds up the value's own line and, recursively, its children. The result need not be exact:
// grow() makes room for what was missed, such as escapes in strings, and counting comments
// whatever the style costs only room.
qsizetype VJsonWriter::estimateSize(const VJsonValue& value, int level) const
{
    const VJsonRefData* d = value.checked();
    // Indentation, comma and line end.
    qsizetype size = ((_style & STYLED) ? _baseIndent + _step * level : 0) + 2;
    if (d->_comments) {
        for (const QString& comment : *d->_comments)
            size += comment.size() + _baseIndent + _step * level + 2;
    }
    switch (d->_type) {
    case VJSONTYPE_ARRAY: {
        size += size; // the closing line
        // Long arrays are estimated from an even sample of their elements.
        const qsizetype count = d->_array.size();
        constexpr qsizetype SAMPLE = 32;
        if (count <= 2 * SAMPLE) {
            for (const VJsonValue& element : d->_array)
                size += estimateSize(element, level + 1);
        } else {
            qsizetype sampled = 0;
            // With 100 elements this takes indices 0, 3, 6, 9, 12 and so on up to 96. If their
            // sizes add up to 320, the whole array is put at 320 * 3 + 320 * 4 / 32 = 1000.
            for (qsizetype i = 0; i < SAMPLE; ++i)
                sampled += estimateSize(d->_array.at(i * count / SAMPLE), level + 1);
            size += sampled * (count / SAMPLE) + sampled * (count % SAMPLE) / SAMPLE;
        }
        break;
    }
    case VJSONTYPE_OBJECT:
        size += size;
        // The 5 stands for the two quotes around the key and the three characters of " : ".
        for (auto it = d->_object.constBegin(); it != d->_object.constEnd(); ++it)
            size += it.key().size() + 5 + estimateSize(it.value(), level + 1);
        break;
    case VJSONTYPE_STRING:
        size += d->_string.size() + 2;
        break;
    case VJSONTYPE_DOUBLE:
        // The longest double, such as -1.7976931348623157e+308, takes 24 characters; the 11 below
        // is the length of -2147483648.
        size += 24;
        break;
    default:
        size += 11;
        break;
    }
    return size;
}

void VJsonWriter::write(const VJsonValue& value, QString& out)
{
    const qsizetype start = out.size();
    // Room for the whole text at once spares copying it each time the
    // output grows; pages of the estimate that stay unused are never
    // touched.
    const qsizetype estimate = estimateSize(value, 0);
    // The eighth and the 64 on top cover small misses: an estimate of 800 asks for 964 characters
    // after start.
    const qsizetype wanted = start + estimate + estimate / 8 + 64;
    if (out.capacity() < wanted)
        out.reserve(wanted);
    // The text is written straight into the string, which is made as long
    // as its room and cut to the written length at the end.
    _out = &out;
    out.resize(out.capacity());
    _cursor = reinterpret_cast<char16_t*>(out.data()) + start;
    _limit = reinterpret_cast<char16_t*>(out.data()) + out.size();
    // A write that threw may have left _level raised, because nothing lowers it on the way out.
    _level = 0;
    try {
        if (value.isEmpty())
            writeEmpty();
        writeValue(value, nullptr, false);
    } catch (...) {
        // Drops the partial text together with the unwritten rest of the enlarged string; what the
        // caller had before start stays.
        out.truncate(start);
        _out = nullptr;
        throw;
    }
    out.truncate(_cursor - reinterpret_cast<const char16_t*>(out.constData()));
    _out = nullptr;
}

// Enlarging the string may move its data, so the cursor is kept as an offset and both pointers are
// taken anew. The new size is at least used + needed + 256, so one call is enough however long the
// text is.
void VJsonWriter::grow(qsizetype needed)
{
    const qsizetype used = _cursor - reinterpret_cast<const char16_t*>(_out->constData());
    _out->resize(std::max(_out->size() * 2, used + needed + 256));
    _cursor = reinterpret_cast<char16_t*>(_out->data()) + used;
    _limit = reinterpret_cast<char16_t*>(_out->data()) + _out->size();
}

void VJsonWriter::put(QStringView text)
{
    room(text.size());
    std::copy(text.utf16(), text.utf16() + text.size(), _cursor);
    _cursor += text.size();
}

void VJsonWriter::putLatin1(const char* begin, const char* end)
{
    room(end - begin);
    for (; begin != end; ++begin)
        *_cursor++ = static_cast<unsigned char>(*begin);
}

void VJsonWriter::writeEmpty()
{
    throw VException("VJsonWriter::WriteEmpty() cannot be called (not a valid JSON text", __FILE__, __LINE__);
}

void VJsonWriter::writeError(const QString& message)
{
    put(QStringLiteral("ERROR: %1").arg(message));
}

void VJsonWriter::writeInt(int value)
{
    // The longest int, -2147483648, takes 11 characters, so to_chars cannot run out of room and
    // its error code needs no check.
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    putLatin1(buffer, result.ptr);
}

void VJsonWriter::writeUInt(unsigned int value)
{
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    putLatin1(buffer, result.ptr);
}

void VJsonWriter::writeBool(bool value)
{
    if (value)
        putLiteral("true");
    else
        putLiteral("false");
}

void VJsonWriter::writeDouble(double value)
{
    // JSON has no form for infinity or NaN. write() catches the exception, restores the output and
    // passes it on.
    if (!std::isfinite(value))
        throw VException(QStringLiteral("VJsonWriter: the number %1 cannot be written as JSON").arg(value), __FILE__,
                         __LINE__);
    // The fewest significant digits that read back as the same double, in
    // plain notation where that is no longer than the exponent form. Plain
    // notation of a whole number writes every digit of its exact value,
    // which above 2^53 are more than it needs: such a number is written
    // with an exponent unless its exact digits are the shortest ones
    // followed by zeros. A whole number gets ".0" so that it reads back as
    // a double (and -0.0 keeps its sign).
    char buffer[40];
    // The two characters held back are for the ".0" appended below.
    char* end = std::to_chars(buffer, buffer + sizeof buffer - 2, value).ptr;
    if (std::find_if(buffer, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
        // For 2^63 the plain digits are 9223372036854775808 and the shortest form is
        // 9.223372036854776e+18. They differ at the sixteenth digit, 5 against 6, so the exponent
        // form is written. For 2^53 both give the digits 9007199254740992, and the result is
        // 9007199254740992.0.
        if (std::abs(value) >= 9007199254740992.0) {
            char shortest[40];
            char* const shortestEnd =
                std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific).ptr;
            const char* const exponent = std::find(shortest, shortestEnd, 'e');
            const char* plain = buffer;
            bool same = true;
            for (const char* digit = shortest; digit != exponent && same; ++digit) {
                if (*digit == '.')
                    continue;
                same = *plain++ == *digit;
            }
            same = same && std::all_of(plain, static_cast<const char*>(end), [](char c) { return c == '0'; });
            if (!same) {
                putLatin1(shortest, shortestEnd);
                return;
            }
        }
        *end++ = '.';
        *end++ = '0';
    }
    putLatin1(buffer, end);
}

void VJsonWriter::writeNull()
{
    putLiteral("null");
}

void VJsonWriter::writeString(const QString& text)
{
    static const char hex[] = "0123456789abcdef";
    put(u'"');
    const char16_t* p = reinterpret_cast<const char16_t*>(text.utf16());
    const char16_t* const end = p + text.size();
    while (p < end) {
        const char16_t* start = p;
        while (p < end && *p >= 0x20 && *p != '"' && *p != '\\' && *p != '/' && (*p < 0xd800 || *p > 0xdfff))
            ++p;
        if (p > start)
            put(QStringView(start, p - start));
        if (p == end)
            break;
        const char16_t c = *p++;
        if (isHighSurrogate(c) && p < end && isLowSurrogate(*p)) {
            put(c);
            put(*p++);
            continue;
        }
        switch (c) {
        case '"':
            putLiteral("\\\"");
            break;
        case '\\':
            putLiteral("\\\\");
            break;
        case '/':
            putLiteral("\\/");
            break;
        case '\b':
            putLiteral("\\b");
            break;
        case '\f':
            putLiteral("\\f");
            break;
        case '\r':
            putLiteral("\\r");
            break;
        case '\t':
            putLiteral("\\t");
            break;
        case '\n':
            putLiteral("\\n");
            // The string is closed and opened again on the next line; at _level 1 with a step of 3
            // the rest starts after 9 blanks.
            if ((_style & SPLIT_STRINGS) && (_style & STYLED)) {
                putLiteral("\"\n");
                appendBlanks((_level + 2) * _step);
                put(u'"');
            }
            break;
        default: {
            // Other control characters and unpaired surrogates.
            const char escape[6] = {'\\', 'u', hex[(c >> 12) & 0xf], hex[(c >> 8) & 0xf], hex[(c >> 4) & 0xf],
                                    hex[c & 0xf]};
            putLatin1(escape, escape + 6);
            break;
        }
        }
    }
    put(u'"');
}

void VJsonWriter::appendBlanks(int count)
{
    if (count <= 0)
        return;
    room(count);
    std::fill(_cursor, _cursor + count, u' ');
    _cursor += count;
}

void VJsonWriter::writeIndent()
{
    if (_style & STYLED)
        appendBlanks(_baseIndent + _step * _level);
}

void VJsonWriter::newLineUnlessDone()
{
    // The first check avoids reading in front of the string. A comment may already end in a line
    // end, and a second one would leave a blank line.
    if (_cursor == reinterpret_cast<const char16_t*>(_out->constData()) || _cursor[-1] != u'\n')
        put(u'\n');
}

void VJsonWriter::writeIndentedComments(const QStringList& comments)
{
    for (const QString& comment : comments) {
        writeIndent();
        put(comment);
        newLineUnlessDone();
    }
}

// Writes one value with its indentation, key, comma and comments, and calls itself for the
// children. The caller decides on the comma, as it knows whether another element or member
// follows. The cursor ends at the start of a new line, which the next writeIndent() relies on.
void VJsonWriter::writeValue(const VJsonValue& value, const QString* key, bool comma)
{
    const VJsonRefData* d = value.checked();
    const bool withComments = (_style & WRITE_COMMENTS) && d->_comments && !d->_comments->isEmpty();
    int position = d->_commentPos;
    if (_style & COMMENTS_BEFORE)
        position = VJSON_COMMENT_BEFORE;
    else if (_style & COMMENTS_AFTER)
        position = VJSON_COMMENT_AFTER;
    if (withComments && position == VJSON_COMMENT_BEFORE)
        writeIndentedComments(*d->_comments);

    writeIndent();
    if (key) {
        writeString(*key);
        putLiteral(" : ");
    }

    const VJsonType type = d->_type;
    if (type == VJSONTYPE_ARRAY || type == VJSONTYPE_OBJECT) {
        const bool isArray = type == VJSONTYPE_ARRAY;
        // Raised before the children and lowered before the closing bracket, so that the bracket
        // lines up with the line that opened it.
        ++_level;
        put(isArray ? u'[' : u'{');
        if (withComments && position == VJSON_COMMENT_SAME_LINE) {
            put(u' ');
            put(value.getComment(-1));
        }
        newLineUnlessDone();
        if (isArray) {
            const VJsonArray& elements = d->_array;
            const qsizetype count = elements.size();
            for (qsizetype i = 0; i < count; ++i)
                writeValue(elements.at(i), nullptr, i + 1 < count);
        } else {
            const VJsonObject& members = d->_object;
            if (members.keysAscending()) {
                // Most tables are in key order already: no sort needed.
                auto last = members.constEnd();
                for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
                    if (it.value().checked()->_type != VJSONTYPE_EMPTY)
                        last = it;
                }
                for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
                    if (it.value().checked()->_type != VJSONTYPE_EMPTY)
                        writeValue(it.value(), &it.key(), it != last);
                }
            } else {
                // One buffer per level, reused by every object of that level.
                if (_sortBuffers.size() < static_cast<size_t>(_level))
                    _sortBuffers.resize(static_cast<size_t>(_level));
                // Children may sort their own members while this object is still going through
                // order, so levels must not share a buffer. The outermost container has _level 1
                // here and uses index 0.
                std::vector<VJsonObject::const_iterator>& order = _sortBuffers[static_cast<size_t>(_level - 1)];
                order.clear();
                for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
                    if (it.value().checked()->_type != VJSONTYPE_EMPTY)
                        order.push_back(it);
                }
                std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
                for (size_t i = 0; i < order.size(); ++i)
                    writeValue(order[i].value(), &order[i].key(), i + 1 < order.size());
            }
        }
        --_level;
        writeIndent();
        put(isArray ? u']' : u'}');
    } else {
        switch (type) {
        case VJSONTYPE_EMPTY: // an array element never set
        case VJSONTYPE_NULL:
            writeNull();
            break;
        case VJSONTYPE_INT:
            writeInt(d->_int);
            break;
        case VJSONTYPE_UINT:
            writeUInt(d->_uint);
            break;
        case VJSONTYPE_DOUBLE:
            writeDouble(d->_double);
            break;
        case VJSONTYPE_BOOL:
            writeBool(d->_bool);
            break;
        case VJSONTYPE_STRING:
            writeString(d->_string);
            break;
        default:
            writeString(value.asString());
            break;
        }
    }

    // The comma goes before a same-line comment, because a // comment would swallow it.
    if (comma)
        put(u',');
    if (withComments && position == VJSON_COMMENT_SAME_LINE && type != VJSONTYPE_ARRAY && type != VJSONTYPE_OBJECT) {
        put(u' ');
        put(value.getComment(-1));
    } else if (withComments && position == VJSON_COMMENT_AFTER) {
        put(u'\n');
        writeIndentedComments(*d->_comments);
    }
    newLineUnlessDone();
}
