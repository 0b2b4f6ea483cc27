/*
 * Splits a response stream into status, headers and body as it arrives and reports the parts to a
 * sink. feed walks the stream line by line until a blank line ends the headers; from then on it
 * hands the bytes through as body without copying them. A line cut by the end of a call waits in
 * m_pendingLine and is joined in the next one. The first error sticks until reset, and feed
 * ignores what comes after it. finish has to follow the last feed, because only the end of the
 * stream shows that the blank line is missing.
 */
#include "veFastCgiResponseParser.h"

#include "veDecimal.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// The number at the start of `text` after blanks, as atoi reads it, but
// saturating instead of overflowing.
int parseStatus(const char* text, size_t length)
{
    // Both bounds fit an int, so the cast loses nothing; "404 Not Found" gives 404.
    return int(veLeadingDecimal({text, length}, -INT_MAX, INT_MAX, veLeadingBlanks::SpaceOrTab));
}

bool startsWith(const char* text, size_t length, const char* prefix)
{
    const size_t prefixLength = std::strlen(prefix);
    // `text` need not end with a null byte: the length is tested first so that memcmp stays inside
    // it.
    return length >= prefixLength && std::memcmp(text, prefix, prefixLength) == 0;
}

bool equalsIgnoringCase(const char* text, size_t length, const char* word)
{
    return length == std::strlen(word) && qstrnicmp(text, word, static_cast<uint>(length)) == 0;
}

} // namespace

veFastCgiResponseParser::veFastCgiResponseParser(veFastCgiResponseSink& sink) : m_sink(sink) {}

void veFastCgiResponseParser::reset()
{
    m_headersComplete = false;
    m_error = Error::None;
    m_pendingLine.clear();
    m_headerBytes = 0;
    m_start.clear();
    m_streamLength = 0;
}

void veFastCgiResponseParser::finish()
{
    // An error found earlier is kept, since it tells more than the missing blank line does.
    if (m_error == Error::None && !m_headersComplete)
        failWith(Error::HeadersNeverEnded);
}

void veFastCgiResponseParser::failWith(Error error)
{
    m_error = error;
    m_pendingLine.clear();
}

QByteArray veFastCgiResponseParser::errorText() const
{
    switch (m_error) {
    case Error::None:
        break;
    case Error::HeaderLineTooLong:
        return "The response has a header line longer than " + QByteArray::number(qulonglong(MaxHeaderLineLength)) +
               " bytes.";
    case Error::HeaderBlockTooLong:
        return "The response headers are longer than " + QByteArray::number(qulonglong(MaxHeaderBlockLength)) +
               " bytes.";
    case Error::HeadersNeverEnded:
        if (m_streamLength == 0)
            return "The response ended without any output: no headers, no blank line.";
        // m_start holds at most QuotedLength bytes: a stream of 10 bytes is quoted whole and
        // "were" fits, one of 200 bytes only "began" like that.
        return "The response ended before the blank line that ends its headers; its " +
               QByteArray::number(qulonglong(m_streamLength)) + " bytes " +
               (m_streamLength > size_t(m_start.size()) ? "began" : "were") + " \"" + escaped(m_start) + "\".";
    }
    return QByteArray();
}

QByteArray veFastCgiResponseParser::escaped(const QByteArray& bytes)
{
    static constexpr char Hex[] = "0123456789abcdef";
    QByteArray text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Unsigned, so that the shift below yields an index from 0 to 15 for high bytes too: 0xE9
        // becomes \xe9.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\':
            text += "\\\\";
            break;
        case '"':
            text += "\\\"";
            break;
        case '\r':
            text += "\\r";
            break;
        case '\n':
            text += "\\n";
            break;
        case '\t':
            text += "\\t";
            break;
        default:
            if (byte >= 0x20 && byte < 0x7F) {
                text += c;
            } else {
                text += "\\x";
                text += Hex[byte >> 4];
                text += Hex[byte & 0x0F];
            }
        }
    }
    return text;
}

void veFastCgiResponseParser::feed(const char* content, size_t length)
{
    if (m_error != Error::None)
        return;
    if (m_start.size() < QuotedLength)
        m_start.append(content, std::min(QuotedLength - m_start.size(), static_cast<qsizetype>(length)));
    m_streamLength += length;
    size_t position = 0;
    while (!m_headersComplete && position < length) {
        const char* start = content + position;
        const char* lineFeed = static_cast<const char*>(std::memchr(start, '\n', length - position));
        if (!lineFeed) {
            // A line cut by the end of the record: it goes on in the next.
            m_pendingLine.append(start, static_cast<qsizetype>(length - position));
            // One byte over the limit is allowed here because the last one may be a carriage
            // return, which does not count as part of the line.
            if (static_cast<size_t>(m_pendingLine.size()) > MaxHeaderLineLength + 1)
                failWith(Error::HeaderLineTooLong);
            return;
        }
        const bool startsRecord = position == 0;
        const bool joined = !m_pendingLine.isEmpty();
        const char* line = start;
        size_t lineLength = static_cast<size_t>(lineFeed - start);
        if (joined) {
            // The pending bytes come first, so that a carriage return left at
            // the end of the previous record still belongs to this line end.
            m_pendingLine.append(start, static_cast<qsizetype>(lineLength));
            // `line` now points into m_pendingLine, which therefore may be cleared only after the
            // line has been handled.
            line = m_pendingLine.constData();
            lineLength = static_cast<size_t>(m_pendingLine.size());
        }
        if (lineLength > 0 && line[lineLength - 1] == '\r')
            --lineLength;
        position = static_cast<size_t>(lineFeed - content) + 1;
        // A line counts as if it ended with carriage return and line feed, whichever it used:
        // "Host: a" adds 9.
        m_headerBytes += lineLength + 2;
        if (lineLength > MaxHeaderLineLength) {
            failWith(Error::HeaderLineTooLong);
            return;
        }
        if (m_headerBytes > MaxHeaderBlockLength) {
            failWith(Error::HeaderBlockTooLong);
            return;
        }

        // `position` already stands behind the blank line, so whatever is left of this record is
        // passed on as body below.
        if (lineLength == 0) {
            m_pendingLine.clear();
            m_headersComplete = true;
            m_sink.headersComplete();
            break;
        }
        // The line must begin at the first byte of this call. In "HTTP/1.1 302 Found" the loops
        // stop at index 8 and then 9, where 302 is read.
        if (startsRecord && !joined && startsWith(line, lineLength, "HTTP/")) {
            // A status line: "HTTP/<version> <status> <reason>".
            size_t i = 0;
            while (i < lineLength && line[i] != ' ')
                ++i;
            while (i < lineLength && line[i] == ' ')
                ++i;
            m_sink.statusLine(parseStatus(line + i, lineLength - i));
        } else {
            processHeaderLine(line, lineLength);
        }
        if (joined)
            m_pendingLine.clear();
    }
    // Once the headers are complete the loop above is skipped, and later records arrive here whole
    // with position 0.
    if (m_headersComplete && position < length)
        m_sink.body(content + position, length - position);
}

void veFastCgiResponseParser::processHeaderLine(const char* line, size_t length)
{
    const char* colon = static_cast<const char*>(std::memchr(line, ':', length));
    if (!colon)
        return;
    const size_t nameLength = static_cast<size_t>(colon - line);
    size_t valueStart = nameLength + 1;
    while (valueStart < length && line[valueStart] == ' ')
        ++valueStart;
    const QByteArray name(line, static_cast<qsizetype>(nameLength));
    const QByteArray value(line + valueStart, static_cast<qsizetype>(length - valueStart));
    m_sink.header(name, value);
    // Only the header named Status: a longer name such as "Status-Code" is
    // an ordinary header.
    if (equalsIgnoringCase(line, nameLength, "Status"))
        m_sink.statusHeader(parseStatus(value.constData(), static_cast<size_t>(value.size())));
}
