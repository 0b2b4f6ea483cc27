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

void appendLatin1(QString& out, const char* begin, const char* end)
{
    out.append(QLatin1String(begin, end - begin));
}

} // namespace

VJsonWriter::VJsonWriter(int style, int baseIndent, int step)
    : m_style(style)
    , m_baseIndent(style == 0 ? 0 : baseIndent)
    , m_step(style == 0 ? 0 : step)
{
}

VJsonWriter::~VJsonWriter() = default;

qsizetype VJsonWriter::estimateSize(const VJsonValue& value, int level) const
{
    const VJsonRefData* d = value.checked();
    // Indentation, comma and line end.
    qsizetype size = ((m_style & STYLED) ? m_baseIndent + m_step * level : 0) + 2;
    if (d->m_comments) {
        for (const QString& comment : *d->m_comments)
            size += comment.size() + m_baseIndent + m_step * level + 2;
    }
    switch (d->m_type) {
    case VJSONTYPE_ARRAY: {
        size += size; // the closing line
        // Long arrays are estimated from an even sample of their elements.
        const qsizetype count = d->m_array.size();
        constexpr qsizetype SAMPLE = 32;
        if (count <= 2 * SAMPLE) {
            for (const VJsonValue& element : d->m_array)
                size += estimateSize(element, level + 1);
        } else {
            qsizetype sampled = 0;
            for (qsizetype i = 0; i < SAMPLE; ++i)
                sampled += estimateSize(d->m_array.at(i * count / SAMPLE), level + 1);
            size += sampled * (count / SAMPLE) + sampled * (count % SAMPLE) / SAMPLE;
        }
        break;
    }
    case VJSONTYPE_OBJECT:
        size += size;
        for (auto it = d->m_object.constBegin(); it != d->m_object.constEnd(); ++it)
            size += it.key().size() + 5 + estimateSize(it.value(), level + 1);
        break;
    case VJSONTYPE_STRING:
        size += d->m_string.size() + 2;
        break;
    case VJSONTYPE_DOUBLE:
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
    const qsizetype wanted = start + estimate + estimate / 8 + 64;
    if (out.capacity() < wanted)
        out.reserve(wanted);
    m_out = &out;
    m_level = 0;
    try {
        if (value.isEmpty())
            writeEmpty();
        writeValue(value, nullptr, false);
    } catch (...) {
        out.truncate(start);
        m_out = nullptr;
        throw;
    }
    m_out = nullptr;
}

void VJsonWriter::writeEmpty()
{
    throw VException("VJsonWriter::WriteEmpty() cannot be called (not a valid JSON text", __FILE__, __LINE__);
}

void VJsonWriter::writeError(const QString& message)
{
    m_out->append(QStringLiteral("ERROR: %1").arg(message));
}

void VJsonWriter::writeInt(int value)
{
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    appendLatin1(*m_out, buffer, result.ptr);
}

void VJsonWriter::writeUInt(unsigned int value)
{
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    appendLatin1(*m_out, buffer, result.ptr);
}

void VJsonWriter::writeBool(bool value)
{
    m_out->append(value ? QLatin1String("true") : QLatin1String("false"));
}

void VJsonWriter::writeDouble(double value)
{
    if (!std::isfinite(value))
        throw VException(QStringLiteral("VJsonWriter: the number %1 cannot be written as JSON").arg(value), __FILE__,
                         __LINE__);
    // The shortest text that reads back as the same double. A number
    // without fraction or exponent gets ".0" so that it reads back as a
    // double (and -0.0 keeps its sign).
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer - 2, value);
    char* end = result.ptr;
    if (std::find_if(buffer, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
        *end++ = '.';
        *end++ = '0';
    }
    appendLatin1(*m_out, buffer, end);
}

void VJsonWriter::writeNull()
{
    m_out->append(QLatin1String("null"));
}

void VJsonWriter::writeString(const QString& text)
{
    static const char hex[] = "0123456789abcdef";
    QString& out = *m_out;
    out.append(QLatin1Char('"'));
    const char16_t* p = reinterpret_cast<const char16_t*>(text.utf16());
    const char16_t* const end = p + text.size();
    while (p < end) {
        const char16_t* start = p;
        while (p < end && *p >= 0x20 && *p != '"' && *p != '\\' && *p != '/' && (*p < 0xd800 || *p > 0xdfff))
            ++p;
        if (p > start)
            out.append(QStringView(start, p - start));
        if (p == end)
            break;
        const char16_t c = *p++;
        if (isHighSurrogate(c) && p < end && isLowSurrogate(*p)) {
            out.append(QChar(c));
            out.append(QChar(*p++));
            continue;
        }
        switch (c) {
        case '"':
            out.append(QLatin1String("\\\""));
            break;
        case '\\':
            out.append(QLatin1String("\\\\"));
            break;
        case '/':
            out.append(QLatin1String("\\/"));
            break;
        case '\b':
            out.append(QLatin1String("\\b"));
            break;
        case '\f':
            out.append(QLatin1String("\\f"));
            break;
        case '\r':
            out.append(QLatin1String("\\r"));
            break;
        case '\t':
            out.append(QLatin1String("\\t"));
            break;
        case '\n':
            out.append(QLatin1String("\\n"));
            if ((m_style & SPLIT_STRINGS) && (m_style & STYLED)) {
                out.append(QLatin1String("\"\n"));
                appendBlanks((m_level + 2) * m_step);
                out.append(QLatin1Char('"'));
            }
            break;
        default: {
            // Other control characters and unpaired surrogates.
            const char escape[6] = {'\\', 'u', hex[(c >> 12) & 0xf], hex[(c >> 8) & 0xf], hex[(c >> 4) & 0xf],
                                    hex[c & 0xf]};
            appendLatin1(out, escape, escape + 6);
            break;
        }
        }
    }
    out.append(QLatin1Char('"'));
}

void VJsonWriter::appendBlanks(int count)
{
    static const char blanks[] = "                                                                ";
    constexpr int chunk = sizeof blanks - 1;
    for (; count > 0; count -= chunk)
        m_out->append(QLatin1String(blanks, std::min(count, chunk)));
}

void VJsonWriter::writeIndent()
{
    if (m_style & STYLED)
        appendBlanks(m_baseIndent + m_step * m_level);
}

void VJsonWriter::newLineUnlessDone()
{
    if (m_out->isEmpty() || !m_out->endsWith(QLatin1Char('\n')))
        m_out->append(QLatin1Char('\n'));
}

void VJsonWriter::writeIndentedComments(const QStringList& comments)
{
    for (const QString& comment : comments) {
        writeIndent();
        m_out->append(comment);
        newLineUnlessDone();
    }
}

void VJsonWriter::writeValue(const VJsonValue& value, const QString* key, bool comma)
{
    const VJsonRefData* d = value.checked();
    const bool withComments = (m_style & WRITE_COMMENTS) && d->m_comments && !d->m_comments->isEmpty();
    int position = d->m_commentPos;
    if (m_style & COMMENTS_BEFORE)
        position = VJSON_COMMENT_BEFORE;
    else if (m_style & COMMENTS_AFTER)
        position = VJSON_COMMENT_AFTER;
    if (withComments && position == VJSON_COMMENT_BEFORE)
        writeIndentedComments(*d->m_comments);

    writeIndent();
    if (key) {
        writeString(*key);
        m_out->append(QLatin1String(" : "));
    }

    const VJsonType type = d->m_type;
    if (type == VJSONTYPE_ARRAY || type == VJSONTYPE_OBJECT) {
        const bool isArray = type == VJSONTYPE_ARRAY;
        ++m_level;
        m_out->append(isArray ? QLatin1Char('[') : QLatin1Char('{'));
        if (withComments && position == VJSON_COMMENT_SAME_LINE) {
            m_out->append(QLatin1Char(' '));
            m_out->append(value.getComment(-1));
        }
        newLineUnlessDone();
        if (isArray) {
            const VJsonArray& elements = d->m_array;
            const qsizetype count = elements.size();
            for (qsizetype i = 0; i < count; ++i)
                writeValue(elements.at(i), nullptr, i + 1 < count);
        } else {
            const VJsonObject& members = d->m_object;
            if (members.keysAscending()) {
                // Most tables are in key order already: no sort needed.
                auto last = members.constEnd();
                for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
                    if (it.value().checked()->m_type != VJSONTYPE_EMPTY)
                        last = it;
                }
                for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
                    if (it.value().checked()->m_type != VJSONTYPE_EMPTY)
                        writeValue(it.value(), &it.key(), it != last);
                }
            } else {
                // One buffer per level, reused by every object of that level.
                if (m_sortBuffers.size() < static_cast<size_t>(m_level))
                    m_sortBuffers.resize(static_cast<size_t>(m_level));
                std::vector<VJsonObject::const_iterator>& order = m_sortBuffers[static_cast<size_t>(m_level - 1)];
                order.clear();
                for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
                    if (it.value().checked()->m_type != VJSONTYPE_EMPTY)
                        order.push_back(it);
                }
                std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
                for (size_t i = 0; i < order.size(); ++i)
                    writeValue(order[i].value(), &order[i].key(), i + 1 < order.size());
            }
        }
        --m_level;
        writeIndent();
        m_out->append(isArray ? QLatin1Char(']') : QLatin1Char('}'));
    } else {
        switch (type) {
        case VJSONTYPE_EMPTY: // an array element never set
        case VJSONTYPE_NULL:
            writeNull();
            break;
        case VJSONTYPE_INT:
            writeInt(d->m_int);
            break;
        case VJSONTYPE_UINT:
            writeUInt(d->m_uint);
            break;
        case VJSONTYPE_DOUBLE:
            writeDouble(d->m_double);
            break;
        case VJSONTYPE_BOOL:
            writeBool(d->m_bool);
            break;
        case VJSONTYPE_STRING:
            writeString(d->m_string);
            break;
        default:
            writeString(value.asString());
            break;
        }
    }

    if (comma)
        m_out->append(QLatin1Char(','));
    if (withComments && position == VJSON_COMMENT_SAME_LINE && type != VJSONTYPE_ARRAY && type != VJSONTYPE_OBJECT) {
        m_out->append(QLatin1Char(' '));
        m_out->append(value.getComment(-1));
    } else if (withComments && position == VJSON_COMMENT_AFTER) {
        m_out->append(QLatin1Char('\n'));
        writeIndentedComments(*d->m_comments);
    }
    newLineUnlessDone();
}
