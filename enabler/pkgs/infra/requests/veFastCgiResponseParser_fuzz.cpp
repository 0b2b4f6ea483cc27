// Feeds arbitrary STDOUT streams through the response parser, cut into
// records at arbitrary places. Besides the sanitizers it checks that the
// parser keeps its promises to the sink (order, no line ends in headers, no
// empty body pieces), and that what it reports does not depend on where the
// stream was cut.
//
// Input: one byte of cut sizes (its low 3 bits scale the pieces, 0: one
// record for the whole stream), then the stream itself. Streams holding
// "HTTP/" are only checked for the promises: a status line counts only at
// the start of a record, so it depends on the cuts.
#include "veFastCgiRecord.h"
#include "veFastCgiResponseParser.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

class RecordingSink : public veFastCgiResponseSink
{
public:
    void statusLine(int status) override { statuses.push_back({0, status}); }
    void header(const QByteArray& name, const QByteArray& value) override
    {
        if (complete || name.contains('\n') || value.contains('\n') || name.contains(':'))
            std::abort();
        headers.push_back({name, value});
    }
    void statusHeader(int status) override
    {
        if (headers.empty() || headers.back().first.compare("status", Qt::CaseInsensitive) != 0)
            std::abort(); // told right after its header
        statuses.push_back({1, status});
    }
    void headersComplete() override
    {
        if (complete)
            std::abort(); // told once
        complete = true;
    }
    void body(const char* bytes, size_t length) override
    {
        if (!complete || length == 0)
            std::abort();
        received.append(bytes, static_cast<qsizetype>(length));
    }

    std::vector<std::pair<QByteArray, QByteArray>> headers;
    std::vector<std::pair<int, int>> statuses;
    bool complete = false;
    QByteArray received;
};

struct Outcome
{
    RecordingSink sink;
    veFastCgiResponseParser::Error error = veFastCgiResponseParser::Error::None;
    QByteArray errorText;
};

// Parses `stream` in records of the sizes `pieceSize` gives, at most 65535.
void parse(const QByteArray& stream, uint8_t cuts, Outcome& outcome)
{
    veFastCgiResponseParser parser(outcome.sink);
    const size_t scale = cuts & 7;
    qsizetype at = 0;
    for (size_t n = 0; at < stream.size(); ++n) {
        size_t piece = veFastCgiRecord::MaxContentLength;
        if (scale != 0)
            piece = std::min<size_t>(piece, 1 + ((n * 7 + cuts) % (scale * scale * 13)));
        piece = std::min<size_t>(piece, static_cast<size_t>(stream.size() - at));
        parser.feed(stream.constData() + at, piece);
        at += static_cast<qsizetype>(piece);
        if (parser.error() != veFastCgiResponseParser::Error::None && parser.headersComplete())
            std::abort(); // errors belong to the header block
    }
    parser.finish();
    if (parser.headersComplete() != outcome.sink.complete)
        std::abort();
    if ((parser.error() == veFastCgiResponseParser::Error::None) != parser.errorText().isEmpty())
        std::abort();
    if (!parser.headersComplete() && parser.error() == veFastCgiResponseParser::Error::None)
        std::abort(); // an answer ends with its headers or with an error
    outcome.error = parser.error();
    outcome.errorText = parser.errorText();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    Outcome cut;
    parse(stream, data[0], cut);
    if (stream.contains("HTTP/"))
        return 0;
    Outcome whole;
    parse(stream, 0, whole);
    if (cut.error != whole.error || cut.errorText != whole.errorText || cut.sink.headers != whole.sink.headers ||
        cut.sink.statuses != whole.sink.statuses || cut.sink.complete != whole.sink.complete ||
        cut.sink.received != whole.sink.received)
        std::abort();
    return 0;
}
