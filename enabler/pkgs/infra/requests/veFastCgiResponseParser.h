#pragma once

#include <QByteArray>

#include <cstddef>

// What a response parser finds in an answer's STDOUT stream, in stream
// order: the status and the headers, the end of the headers, then body
// bytes.
class veFastCgiResponseSink
{
public:
    virtual ~veFastCgiResponseSink() = default;

    // A status line ("HTTP/1.1 302 Found") at the start of a record; it is
    // not a header.
    virtual void statusLine(int status) = 0;
    // One header line, split at its first colon; the value without the
    // blanks that follow the colon. Repeated names each come.
    virtual void header(const QByteArray& name, const QByteArray& value) = 0;
    // The number a "Status" header (name compared ignoring case) starts
    // with; told right after the header itself.
    virtual void statusHeader(int status) = 0;
    // The blank line that ends the headers; told once.
    virtual void headersComplete() = 0;
    // Body bytes, never empty; only after headersComplete.
    virtual void body(const char* bytes, size_t length) = 0;
};

// Turns the content of an answer's STDOUT records into status, headers and
// body, wherever the process cut the stream into records. Lines end with a
// line feed, optionally preceded by a carriage return; a line cut by the end
// of a record goes on in the next one. The header block is bounded: a line
// over MaxHeaderLineLength or a block over MaxHeaderBlockLength is an error,
// after which the rest of the stream is ignored; so is an answer that ends
// before the blank line that ends its headers.
class veFastCgiResponseParser
{
public:
    static constexpr size_t MaxHeaderLineLength = 8192;
    static constexpr size_t MaxHeaderBlockLength = 64 * 1024;

    enum class Error
    {
        None,
        HeaderLineTooLong,
        HeaderBlockTooLong,
        HeadersNeverEnded,
    };
    // How many of the stream's first bytes an error's text quotes.
    static constexpr qsizetype QuotedLength = 64;

    explicit veFastCgiResponseParser(veFastCgiResponseSink& sink);

    // Forgets everything of an earlier answer.
    void reset();
    // The content of one STDOUT record.
    void feed(const char* content, size_t length);
    // The answer has ended (END_REQUEST): its headers must have, too.
    void finish();
    // One header line without its line end: the header or Status header it
    // holds goes to the sink; a line without a colon is ignored.
    void processHeaderLine(const char* line, size_t length);

    bool headersComplete() const { return m_headersComplete; }
    Error error() const { return m_error; }
    // What is wrong, as a sentence for the log; empty without an error.
    QByteArray errorText() const;
    // `bytes` as a C string literal's content: printable ASCII as it is,
    // the rest escaped.
    static QByteArray escaped(const QByteArray& bytes);

private:
    void failWith(Error error);

    veFastCgiResponseSink& m_sink;
    bool m_headersComplete = false;
    Error m_error = Error::None;
    // A header line cut by the end of a record.
    QByteArray m_pendingLine;
    size_t m_headerBytes = 0;
    // The stream's first bytes, for the text of an error.
    QByteArray m_start;
    size_t m_streamLength = 0;
};
