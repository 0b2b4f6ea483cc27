// Feeds arbitrary record streams through the response relay: any types,
// lengths, paddings and cuts. Besides the sanitizers it checks that the
// relay keeps its promises to the response handler, and that the headers,
// status and body do not depend on where the STDOUT stream was cut.
//
// Input: the first byte picks the mode and the connection's behaviour, the
// rest is either the raw byte stream (odd mode) or a list of record
// descriptions (even mode), five bytes each and then the content:
//   type (low 4 bits; bit 7: content is `fill` repeated), length high,
//   length low, padding, fill
// Mode bits 0x0E pick the size of the pieces in which the connection hands
// out the bytes (0: all at once), so that records also arrive split.
#include "veFakeConnection.h"
#include "veFakeLoadBalancer.h"
#include "veLoggerService.h"
#include "veRecordingResponseHandler.h"
#include "veRequestSynch.h"
#include "veTestRecord.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

struct Stream
{
    QByteArray bytes;
    QByteArray stdoutContent; // all STDOUT content, in order
    bool onlyOutput = true;   // nothing but STDOUT and STDERR records, then END_REQUEST
};

Stream describedRecords(const uint8_t* data, size_t size)
{
    Stream stream;
    size_t at = 0;
    while (at + 5 <= size) {
        const uint8_t type = data[at] & 0x0F;
        const bool filled = data[at] & 0x80;
        size_t length = (size_t(data[at + 1]) << 8) | data[at + 2];
        const uint8_t padding = data[at + 3];
        const char fill = char(data[at + 4]);
        at += 5;
        QByteArray content;
        if (filled) {
            content = QByteArray(qsizetype(length), fill);
        } else {
            length = std::min(length, size - at);
            content = QByteArray(reinterpret_cast<const char*>(data + at), qsizetype(length));
            at += length;
        }
        stream.bytes += veTestRecord(type, content, padding);
        if (type == veFastCgiRecord::Stdout)
            stream.stdoutContent += content;
        else if (type != veFastCgiRecord::Stderr)
            stream.onlyOutput = false;
    }
    stream.bytes += veTestEndRequest();
    return stream;
}

// Checks the order of the calls it receives.
class CheckingHandler : public veRecordingResponseHandler
{
public:
    bool headersComplete(veRequestData& data) override
    {
        if (headersCompleteCalls > 0)
            std::abort(); // the end of the headers is told once
        return veRecordingResponseHandler::headersComplete(data);
    }
    bool sendResponse(veNativeRequest request, const char* bytes, size_t length) override
    {
        if (headersCompleteCalls == 0 || length == 0)
            std::abort(); // body bytes come after the headers, never empty
        return veRecordingResponseHandler::sendResponse(request, bytes, length);
    }
    bool addHeader(veRequestData& data, const QByteArray& name, const QByteArray& value) override
    {
        if (headersCompleteCalls > 0 || name.contains('\n') || value.contains('\n'))
            std::abort();
        return veRecordingResponseHandler::addHeader(data, name, value);
    }
};

struct Outcome
{
    bool result = false;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int status = 0;
};

Outcome relay(const QByteArray& bytes, uint8_t mode)
{
    veFakeLoadBalancer loadBalancer;
    CheckingHandler handler;
    handler.sendResult = (mode & 0x10) == 0;
    auto data = std::make_unique<veRequestDataApache>();
    data->setScriptPath("/fuzz.php");
    veRequestSynch request(std::move(data), loadBalancer, handler, 0, 0, "application/x-httpd-php");
    veFakeConnection connection;
    connection.input = bytes;
    const size_t piece = (mode >> 1) & 7;
    connection.chunk = piece == 0 ? static_cast<size_t>(-1) : piece * piece * 3;
    connection.endOfInput = (mode & 0x20) ? veFakeConnection::Failure::ThrowUnknown
                                          : veFakeConnection::Failure::ReturnFalse;
    Outcome outcome;
    try {
        outcome.result = request.readResponse(connection);
    } catch (veException* e) {
        delete e;
    }
    if (outcome.result && !request.endRequestReceived())
        std::abort();
    outcome.headers = handler.headers;
    outcome.body = handler.body;
    outcome.status = request.requestData().status();
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Nothing is logged: STDERR records would otherwise queue up unwritten.
    veLoggerService::instance().setVerbosity(VE_LOG_SYSTEM - 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    if (mode & 1) {
        relay(QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)), mode);
        return 0;
    }

    const Stream stream = describedRecords(data + 1, size - 1);
    const Outcome cut = relay(stream.bytes, mode & ~0x30);
    // A status line counts only at the start of a record, so its outcome
    // may depend on the cuts.
    if (!stream.onlyOutput || stream.stdoutContent.contains("HTTP/"))
        return 0;
    QByteArray whole;
    for (qsizetype at = 0; at < stream.stdoutContent.size(); at += 65535)
        whole += veTestRecord(veFastCgiRecord::Stdout, stream.stdoutContent.mid(at, 65535));
    const Outcome reference = relay(whole + veTestEndRequest(), 0);
    if (!cut.result || !reference.result || cut.headers != reference.headers || cut.body != reference.body ||
        cut.status != reference.status)
        std::abort();
    return 0;
}
