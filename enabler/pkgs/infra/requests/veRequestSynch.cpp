#include "veRequestSynch.h"

#include "veFastCgiRecordReader.h"

#include "veFastCgiRecord.h"
#include "veLoggerService.h"
#include "veStatisticsService.h"
#include "veStatsMsgCreator.h"
#include "veStatusTable.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr char SystemBusy[] = "System Busy";
constexpr char ContentLengthPrefix[] = "CONTENT_LENGTH=";

// A decimal number at the start of `text` after blanks, as atoi reads it,
// but saturating instead of overflowing.
long long parseDecimal(const char* text, size_t length, long long limit)
{
    size_t i = 0;
    while (i < length && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) {
            value = limit;
            break;
        }
    }
    return negative ? -value : value;
}

int parseStatus(const char* text, size_t length)
{
    return static_cast<int>(parseDecimal(text, length, INT_MAX));
}

bool startsWith(const char* text, size_t length, const char* prefix)
{
    const size_t prefixLength = std::strlen(prefix);
    return length >= prefixLength && std::memcmp(text, prefix, prefixLength) == 0;
}

bool equalsIgnoringCase(const char* text, size_t length, const char* word)
{
    return length == std::strlen(word) && qstrnicmp(text, word, static_cast<uint>(length)) == 0;
}

// The body length the web server announced in CONTENT_LENGTH; 0 without.
uint64_t contentLength(const char* const* environment)
{
    if (!environment)
        return 0;
    for (const char* const* entry = environment; *entry; ++entry) {
        if (std::strncmp(*entry, ContentLengthPrefix, sizeof ContentLengthPrefix - 1) == 0) {
            const char* value = *entry + sizeof ContentLengthPrefix - 1;
            const long long length = parseDecimal(value, std::strlen(value), LLONG_MAX);
            return length > 0 ? static_cast<uint64_t>(length) : 0;
        }
    }
    return 0;
}

struct Pair
{
    const char* name;
    size_t nameLength;
    const char* value;
    size_t valueLength;
};

} // namespace

veRequestSynch::veRequestSynch(std::unique_ptr<veRequestData> data, veLoadBalancer& loadBalancer,
                               veResponseHandler& responseHandler, uint32_t requestDeadline,
                               uint32_t connectionDeadline, const QByteArray& mimeType, const veTickClock& clock)
    : m_data(std::move(data)),
      m_loadBalancer(loadBalancer),
      m_responseHandler(responseHandler),
      m_mimeType(mimeType),
      m_requestDeadline(requestDeadline),
      m_connectionDeadline(connectionDeadline),
      m_clock(clock),
      m_logPrefix("Request for " + m_data->scriptPath() + ":")
{
}

veRequestSynch::~veRequestSynch() = default;

int veRequestSynch::execute()
{
    veStatisticsService& statistics = veStatisticsService::instance();
    veStatsMsgCreator& messages = veStatsMsgCreator::instance();
    const int id = m_data->requestId();
    statistics.post(messages.createRequestInProcess(id));
    const int status = serve();
    statistics.post(messages.createRequestEnded(id));
    return status;
}

unsigned int veRequestSynch::remainingRequestMs() const
{
    const uint32_t now = m_clock.now();
    const unsigned int remaining = veTickClock::remaining(m_requestDeadline, now);
    return m_draining ? std::max(remaining, veTickClock::remaining(m_drainDeadline, now)) : remaining;
}

unsigned int veRequestSynch::remainingConnectionMs() const
{
    return veTickClock::remaining(m_connectionDeadline, m_clock.now());
}

uint16_t veRequestSynch::recordRequestId() const
{
    // 0 is the id of management records.
    const auto id = static_cast<uint16_t>(m_data->requestId() & 0xFFFF);
    return id != 0 ? id : 1;
}

void veRequestSynch::logFailure(const char* message) const
{
    VE_LOG(VE_LOG_ERROR, "%s %s", m_logPrefix.constData(), message);
}

void veRequestSynch::giveBack(const veConnectionRef& connection)
{
    m_loadBalancer.returnConnection(m_mimeType, connection);
}

void veRequestSynch::finishWith(const veConnectionRef& connection)
{
    // Posted before the connection goes back: once it is in the free queue,
    // the next request may already be starting on the same process.
    veStatisticsService::instance().post(veStatsMsgCreator::instance().createProcessReqEnded(connection));
    giveBack(connection);
}

int veRequestSynch::serve()
{
    const int status = runFlow();
    m_responseHandler.setOutcome(*m_data, m_outcome);
    return status;
}

int veRequestSynch::runFlow()
{
    const int id = m_data->requestId();
    m_bodyLength = contentLength(m_data->environment());
    m_outcome = veRequestOutcome::FailedBeforeOutput;
    if (!prefetchBody())
        return m_data->status();

    bool retriedClosedConnection = false;
    for (int attempt = 1;; ++attempt) {
        VE_LOG(VE_LOG_DEBUG, "Request %d needs a free connection.", id);
        veConnectionRef connection;
        try {
            connection = m_loadBalancer.getFreeConnection(m_mimeType, remainingConnectionMs());
        } catch (const veInvalidMimeTypeException&) {
            logFailure("No Free Connection was found within 'System Timeout'");
            // The status goes first: once body bytes are out, the web
            // server has already sent its status line.
            m_responseHandler.setStatus(*m_data, 503);
            m_data->setStatus(503);
            m_responseHandler.sendResponse(m_data->nativeRequest(), SystemBusy, sizeof SystemBusy - 1);
            VE_LOG(VE_LOG_DEBUG, "Request %d failed to get a free connection.", id);
            // "System Busy" under 503 is the whole answer.
            m_outcome = veRequestOutcome::Served;
            return 503;
        }
        if (!connection) {
            VE_LOG(VE_LOG_DEBUG, "Request %d failed to get a free connection.", id);
            m_responseHandler.setStatus(*m_data, 503);
            m_data->setStatus(503);
            return 503;
        }
        VE_LOG(VE_LOG_DEBUG, "Request %d got a free connection (%s).", id, connection->name().constData());

        // An impersonation token has no use here: processes are reached
        // through owner-only sockets, and the Apache adapter never sets one.

        if (!connection->connect()) {
            giveBack(connection);
            if (attempt >= MaxOpenAttempts) {
                VE_LOG(VE_LOG_ERROR, "Request %d could not connect the process connection. ", id);
                m_responseHandler.setStatus(*m_data, 500);
                m_data->setStatus(500);
                return 500;
            }
            VE_LOG(VE_LOG_DEBUG, "Request %d could not connect the process connection. Retrying...", id);
            continue;
        }
        VE_LOG(VE_LOG_DEBUG, "Request %d has connected the process connection.", id);
        const int requestNumber = connection->countRequest();
        if (veStatus::ProcessSlot* slot = connection->statusSlot())
            slot->beginRequest(static_cast<uint64_t>(requestNumber), m_data->scriptPath(), m_data->clientAddress());
        veStatisticsService::instance().post(veStatsMsgCreator::instance().createProcessReqStarted(connection));

        m_endRequestReceived = false;
        m_connectionBroke = false;
        m_requestBytesOut = 0;
        bool served = false;
        VE_LOG(VE_LOG_DEBUG, "Request %d is sending its info to the process.", id);
        if (!sendRequest(*connection)) {
            VE_LOG(VE_LOG_DEBUG, "Request %d has failed to send its info to the process.", id);
        } else {
            VE_LOG(VE_LOG_DEBUG, "Request %d is processing the response from the process.", id);
            if (!relayResponse(*connection))
                VE_LOG(VE_LOG_DEBUG, "Request %d has failed to process the response from the process.", id);
            else
                served = m_failureStatus == 0;
        }

        // A kept connection whose process ended (or closed it) just before
        // the request went out: not one byte of the request reached the
        // process and the body is still at hand, so another process can
        // serve the request. Once any byte went out the process may have
        // run the script (and died of it): running it again elsewhere could
        // repeat what it did, so that failure is the request's answer.
        if (!served && m_connectionBroke && connection->isReused() && m_requestBytesOut == 0 && !m_outputStarted &&
            m_failureStatus == 0 && (m_bodyLength == 0 || m_bodyPrefetched) && !retriedClosedConnection) {
            VE_LOG(VE_LOG_DEBUG, "Request %d found its kept connection closed by the process; trying another.", id);
            retriedClosedConnection = true;
            connection->disconnect();
            connection->markBad();
            finishWith(connection);
            m_data->setStatus(0);
            --attempt;
            continue;
        }

        if (!served) {
            // A failed request is never reported as a success: unless an
            // error status was set already (by PHP or by the failure), it
            // is a server error.
            if (m_data->status() < 400 || m_data->status() > 599)
                m_data->setStatus(500);
            m_outcome = m_outputStarted ? veRequestOutcome::FailedAfterOutput : veRequestOutcome::FailedBeforeOutput;
            connection->disconnect();
            // The process may still be busy with what it was sent; the
            // launcher retires it instead of handing it to the next request.
            if (!m_endRequestReceived)
                connection->markBad();
            finishWith(connection);
            return m_data->status();
        }

        // The connection stays open for the process's next request, unless
        // this was the process's last one.
        if (connection->isRetiring()) {
            VE_LOG(VE_LOG_DEBUG, "Request %d is disconnecting the process connection.", id);
            if (!connection->disconnect()) {
                m_outcome =
                    m_outputStarted ? veRequestOutcome::FailedAfterOutput : veRequestOutcome::FailedBeforeOutput;
                finishWith(connection);
                return 500;
            }
        }
        VE_LOG(VE_LOG_DEBUG, "Request %d is returning the process connection.", id);
        m_outcome = veRequestOutcome::Served;
        finishWith(connection);
        return m_data->status();
    }
}

bool veRequestSynch::prefetchBody()
{
    if (m_bodyLength == 0 || m_bodyLength > BodyPrefetchLimit)
        return true;
    m_body.resize(static_cast<qsizetype>(m_bodyLength));
    size_t have = 0;
    while (have < m_bodyLength) {
        size_t got = 0;
        const veBodyRead read = m_responseHandler.readRequestBody(*m_data, m_body.data() + have,
                                                                  m_bodyLength - have, remainingRequestMs(), got);
        if (read == veBodyRead::Data) {
            have += std::min(got, static_cast<size_t>(m_bodyLength) - have);
            continue;
        }
        if (read == veBodyRead::End)
            break;
        clientFailed(read);
        return false;
    }
    // A body that ends early (the web server already consumed it, as for
    // an error document) is whatever arrived.
    m_body.truncate(static_cast<qsizetype>(have));
    m_bodyPrefetched = true;
    return true;
}

void veRequestSynch::clientFailed(veBodyRead read)
{
    const int status = read == veBodyRead::TimedOut ? 408 : 400;
    if (read == veBodyRead::TimedOut)
        VE_LOG(VE_LOG_INFO, "%s The client did not send its request body within 'Request Timeout'.",
               m_logPrefix.constData());
    else
        VE_LOG(VE_LOG_INFO, "%s The client went away while sending its request body.", m_logPrefix.constData());
    m_data->setStatus(status);
    m_responseHandler.setStatus(*m_data, status);
    m_failureStatus = status;
    m_discarding = true;
    startDrainGrace();
}

void veRequestSynch::startDrainGrace()
{
    m_draining = true;
    m_drainDeadline = m_clock.now() + DrainGraceMs;
}

void veRequestSynch::checkClientWrite(bool written)
{
    if (!written) {
        failAndDrain(500);
        startDrainGrace();
    } else if (m_responseHandler.clientHasGone(*m_data)) {
        // Nothing more reaches the client; the rest of the answer is read
        // and dropped so that the process stays usable.
        VE_LOG(VE_LOG_DEBUG, "%s The client has gone; the rest of the answer is dropped.", m_logPrefix.constData());
        m_discarding = true;
        startDrainGrace();
    }
}

void veRequestSynch::failAndDrain(int status)
{
    if (m_data->status() < 400 || m_data->status() > 599)
        m_data->setStatus(status);
    if (m_failureStatus == 0)
        m_failureStatus = status;
    m_discarding = true;
}

bool veRequestSynch::sendRequest(veProcessConnection& connection)
{
    try {
        QByteArray out;
        out.reserve(static_cast<qsizetype>(8192 + m_body.size()));
        if (!appendHead(out)) {
            m_data->setStatus(500);
            return false;
        }
        if (m_bodyLength > 0 && !m_bodyPrefetched) {
            if (!writeAll(connection, out.constData(), static_cast<size_t>(out.size())) ||
                !streamBody(connection, m_bodyLength))
                return false;
            out.clear();
        } else {
            appendStdin(out, m_body.constData(), static_cast<size_t>(m_body.size()), recordRequestId());
            m_bodySent = static_cast<uint64_t>(m_body.size());
        }
        // The empty STDIN record ends the body. php-cgi asks again for the
        // rest of a body that came up short of CONTENT_LENGTH: a second one
        // answers that question (php-cgi drains what it does not read).
        char header[veFastCgiRecord::HeaderLength];
        veFastCgiRecord::writeHeader(header, veFastCgiRecord::Stdin, recordRequestId(), 0, 0);
        out.append(header, sizeof header);
        if (m_bodySent < m_bodyLength)
            out.append(header, sizeof header);
        return writeAll(connection, out.constData(), static_cast<size_t>(out.size()));
    } catch (vePCWriteUserTimeOutException* e) {
        delete e;
        logFailure("Unable to send request within 'Request Timeout'");
        m_data->setStatus(503);
    } catch (veException* e) {
        delete e;
        logFailure("Unable to send request (unknown error)");
        m_data->setStatus(500);
        m_connectionBroke = true;
    }
    return false;
}

bool veRequestSynch::relayResponse(veProcessConnection& connection)
{
    try {
        return readResponse(connection);
    } catch (vePCReadUserTimeOutException* e) {
        delete e;
        logFailure("Unable to get the response within 'Request Timeout'");
        m_data->setStatus(503);
    } catch (vePCWriteUserTimeOutException* e) {
        delete e;
        logFailure("Unable to get the response within 'Request Timeout'");
        m_data->setStatus(503);
    } catch (veException* e) {
        delete e;
        logFailure("Unable to get the response from PHP process");
        m_data->setStatus(500);
        m_connectionBroke = true;
    }
    return false;
}

bool veRequestSynch::writeAll(veProcessConnection& connection, const char* bytes, size_t length)
{
    size_t written = 0;
    try {
        const bool complete = connection.write(bytes, length, written, remainingRequestMs());
        m_requestBytesOut += written;
        return complete;
    } catch (...) {
        m_requestBytesOut += written;
        throw;
    }
}

bool veRequestSynch::appendHead(QByteArray& out)
{
    char begin[veFastCgiRecord::BeginRequestLength];
    veFastCgiRecord::writeBeginRequest(begin, veFastCgiRecord::KeepConnection);

    const char* const* environment = m_data->environment();
    const bool extended = m_data->isExtended();

    // Storage for the decimal texts of the extended pairs.
    QByteArray userId;
    QByteArray groupId;
    QByteArray root;

    std::vector<Pair> pairs;
    if (environment) {
        for (const char* const* entry = environment; *entry; ++entry) {
            const char* text = *entry;
            const char* equals = std::strchr(text, '=');
            if (!equals)
                continue;
            const char* value = equals + 1;
            pairs.push_back({text, static_cast<size_t>(equals - text), value, std::strlen(value)});
        }
    }
    if (extended) {
        if (m_data->userId() != 0) {
            userId = QByteArray::number(m_data->userId());
            pairs.push_back({"FCGI_EXTENDED_USER", 18, userId.constData(), static_cast<size_t>(userId.size())});
        }
        if (m_data->groupId() != 0) {
            groupId = QByteArray::number(m_data->groupId());
            pairs.push_back({"FCGI_EXTENDED_GROUP", 19, groupId.constData(), static_cast<size_t>(groupId.size())});
        }
        root = m_data->root();
        if (!root.isEmpty())
            pairs.push_back({"FCGI_EXTENDED_ROOT", 18, root.constData(), static_cast<size_t>(root.size())});
    }
    // Every pair is checked before anything is appended, so that a request
    // whose variables cannot be sent sends none of them.
    for (const Pair& pair : pairs) {
        if (pair.nameLength > veFastCgiRecord::MaxContentLength ||
            pair.valueLength > veFastCgiRecord::MaxContentLength ||
            veFastCgiRecord::pairLength(pair.nameLength, pair.valueLength) > veFastCgiRecord::MaxContentLength) {
            const QByteArray name(pair.name, static_cast<qsizetype>(qMin<size_t>(pair.nameLength, 64)));
            VE_LOG(VE_LOG_ERROR, "%s The variable %s is %zu bytes long and does not fit into a FastCGI record.",
                   m_logPrefix.constData(), name.constData(), pair.nameLength + pair.valueLength);
            return false;
        }
    }

    out.append(begin, sizeof begin);
    // Records are laid out in place: a header, the pairs that fit, zero
    // padding to a multiple of 8.
    qsizetype recordStart = -1;
    size_t total = 0;
    auto closeRecord = [&]() {
        const uint8_t padding = veFastCgiRecord::paddingFor(total);
        veFastCgiRecord::writeHeader(out.data() + recordStart, veFastCgiRecord::Params, recordRequestId(),
                                     static_cast<uint16_t>(total), padding);
        out.append(static_cast<qsizetype>(padding), '\0');
        recordStart = -1;
        total = 0;
    };
    for (const Pair& pair : pairs) {
        const size_t length = veFastCgiRecord::pairLength(pair.nameLength, pair.valueLength);
        if (recordStart >= 0 && total + length > veFastCgiRecord::MaxContentLength)
            closeRecord();
        if (recordStart < 0) {
            recordStart = out.size();
            out.append(static_cast<qsizetype>(veFastCgiRecord::HeaderLength), '\0');
        }
        const qsizetype at = out.size();
        out.resize(at + static_cast<qsizetype>(length));
        veFastCgiRecord::writePair(out.data() + at, pair.name, pair.nameLength, pair.value, pair.valueLength);
        total += length;
    }
    if (recordStart >= 0)
        closeRecord();

    char header[veFastCgiRecord::HeaderLength];
    veFastCgiRecord::writeHeader(header, veFastCgiRecord::Params, recordRequestId(), 0, 0);
    out.append(header, sizeof header);
    return true;
}

void veRequestSynch::appendStdin(QByteArray& out, const char* bytes, size_t length, uint16_t requestId)
{
    for (size_t at = 0; at < length;) {
        const size_t chunk = std::min(length - at, veFastCgiRecord::MaxPaddedContentLength);
        const uint8_t padding = veFastCgiRecord::paddingFor(chunk);
        char header[veFastCgiRecord::HeaderLength];
        veFastCgiRecord::writeHeader(header, veFastCgiRecord::Stdin, requestId, static_cast<uint16_t>(chunk), padding);
        out.append(header, sizeof header);
        out.append(bytes + at, static_cast<qsizetype>(chunk));
        out.append(static_cast<qsizetype>(padding), '\0');
        at += chunk;
    }
}

bool veRequestSynch::streamBody(veProcessConnection& connection, uint64_t length)
{
    constexpr size_t Capacity = veFastCgiRecord::MaxPaddedContentLength;
    std::unique_ptr<char[]> record(new char[veFastCgiRecord::HeaderLength + Capacity + 8]);
    char* const content = record.get() + veFastCgiRecord::HeaderLength;
    uint64_t remaining = length;
    while (remaining > 0) {
        const size_t wanted = remaining < Capacity ? static_cast<size_t>(remaining) : Capacity;
        size_t got = 0;
        const veBodyRead read = m_responseHandler.readRequestBody(*m_data, content, wanted, remainingRequestMs(), got);
        if (read == veBodyRead::End) {
            VE_LOG(VE_LOG_DEBUG, "%s The request body ended after %llu of %llu bytes.", m_logPrefix.constData(),
                   static_cast<unsigned long long>(length - remaining), static_cast<unsigned long long>(length));
            return true;
        }
        if (read != veBodyRead::Data) {
            // The process still gets the end of its input, and so finishes
            // the request and stays usable.
            clientFailed(read);
            return true;
        }
        got = std::min(got, wanted);
        if (got == 0)
            continue;
        const uint8_t padding = veFastCgiRecord::paddingFor(got);
        veFastCgiRecord::writeHeader(record.get(), veFastCgiRecord::Stdin, recordRequestId(),
                                     static_cast<uint16_t>(got), padding);
        std::memset(content + got, 0, padding);
        if (!writeAll(connection, record.get(), veFastCgiRecord::HeaderLength + got + padding))
            return false;
        remaining -= got;
        m_bodySent += got;
    }
    return true;
}

bool veRequestSynch::readResponse(veProcessConnection& connection)
{
    m_headersComplete = false;
    m_endRequestReceived = false;
    m_pendingLine.clear();
    m_headerBytes = 0;
    veFastCgiRecordReader reader(connection);
    const auto timeout = [this] { return remainingRequestMs(); };
    // PHP's answer reaches the client when PHP has nothing more ready: many
    // records go out in one write, and a script's flush() still shows at
    // once.
    const auto flush = [this] {
        if (m_unflushed && !m_discarding) {
            m_unflushed = false;
            checkClientWrite(m_responseHandler.flushResponse(*m_data));
        }
    };
    veFastCgiRecordReader::Record record;
    for (;;) {
        errno = 0;
        if (!reader.next(record, timeout, m_unflushed ? std::function<void()>(flush) : std::function<void()>())) {
            VE_LOG(VE_LOG_ERROR, "Failed to read the response for \"%s\". Code %d.", m_data->scriptPath().constData(),
                   errno);
            return false;
        }
        switch (record.type) {
        case veFastCgiRecord::EndRequest:
            m_endRequestReceived = true;
            if (reader.buffered() > 0) {
                // Bytes after the end of the answer belong to no request:
                // the next one starts on a fresh connection.
                VE_LOG(VE_LOG_DEBUG, "%s %zu bytes followed the end of the answer; closing the connection.",
                       m_logPrefix.constData(), reader.buffered());
                connection.disconnect();
            }
            return true;
        case veFastCgiRecord::Stderr:
            if (record.length > 0)
                VE_LOG(VE_LOG_ERROR, "%.*s", static_cast<int>(record.length), record.content);
            break;
        case veFastCgiRecord::Stdout:
            if (!processStdout(record.content, record.length))
                return false;
            break;
        default:
            return false;
        }
    }
}

bool veRequestSynch::processStdout(const char* content, size_t length)
{
    if (m_discarding)
        return true;
    size_t position = 0;
    while (!m_headersComplete && position < length) {
        const char* start = content + position;
        const char* lineFeed = static_cast<const char*>(std::memchr(start, '\n', length - position));
        if (!lineFeed) {
            // A line cut by the end of the record: it goes on in the next.
            m_pendingLine.append(start, static_cast<qsizetype>(length - position));
            position = length;
            if (static_cast<size_t>(m_pendingLine.size()) > MaxHeaderLineLength + 1) {
                VE_LOG(VE_LOG_ERROR, "%s The response has a header line longer than %zu bytes.",
                       m_logPrefix.constData(), MaxHeaderLineLength);
                failAndDrain(500);
                return true;
            }
            break;
        }
        const bool startsRecord = position == 0;
        const bool joined = !m_pendingLine.isEmpty();
        const char* line = start;
        size_t lineLength = static_cast<size_t>(lineFeed - start);
        if (joined) {
            // The pending bytes come first, so that a carriage return left at
            // the end of the previous record still belongs to this line end.
            m_pendingLine.append(start, static_cast<qsizetype>(lineLength));
            line = m_pendingLine.constData();
            lineLength = static_cast<size_t>(m_pendingLine.size());
        }
        if (lineLength > 0 && line[lineLength - 1] == '\r')
            --lineLength;
        position = static_cast<size_t>(lineFeed - content) + 1;
        m_headerBytes += lineLength + 2;
        if (lineLength > MaxHeaderLineLength || m_headerBytes > MaxHeaderBlockLength) {
            if (lineLength > MaxHeaderLineLength)
                VE_LOG(VE_LOG_ERROR, "%s The response has a header line longer than %zu bytes.",
                       m_logPrefix.constData(), MaxHeaderLineLength);
            else
                VE_LOG(VE_LOG_ERROR, "%s The response headers are longer than %zu bytes.", m_logPrefix.constData(),
                       MaxHeaderBlockLength);
            failAndDrain(500);
            return true;
        }

        if (lineLength == 0) {
            m_pendingLine.clear();
            m_headersComplete = true;
            m_responseHandler.headersComplete(*m_data);
            break;
        }
        if (startsRecord && !joined && startsWith(line, lineLength, "HTTP/")) {
            // A status line: "HTTP/<version> <status> <reason>".
            size_t i = 0;
            while (i < lineLength && line[i] != ' ')
                ++i;
            while (i < lineLength && line[i] == ' ')
                ++i;
            m_data->setStatus(parseStatus(line + i, lineLength - i));
        } else {
            processHeaderLine(line, lineLength);
        }
        if (joined)
            m_pendingLine.clear();
    }

    if (m_headersComplete && position < length)
        return sendToClient(content + position, length - position);
    return true;
}

bool veRequestSynch::sendToClient(const char* bytes, size_t length)
{
    if (m_discarding)
        return true;
    m_outputStarted = true;
    m_unflushed = true;
    const bool written = m_responseHandler.sendResponse(m_data->nativeRequest(), bytes, length);
    if (!written)
        VE_LOG(VE_LOG_ERROR, "Failed to send response for \"%s\". Code %d.", m_data->scriptPath().constData(), errno);
    checkClientWrite(written);
    return true;
}

void veRequestSynch::processHeaderLine(const char* line, size_t length)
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
    m_responseHandler.addHeader(*m_data, name, value);

    // Only the header named Status: a longer name such as "Status-Code"
    // is an ordinary header.
    if (equalsIgnoringCase(line, nameLength, "Status")) {
        const int status = parseStatus(value.constData(), static_cast<size_t>(value.size()));
        if (status == 404)
            m_responseHandler.setStatus(*m_data, 404);
        m_data->setStatus(status);
    }
}
