/*
 * Serves one web request by speaking FastCGI to a PHP process. execute() brackets serve() with
 * statistics messages; serve() borrows a connection from the load balancer, has sendRequest()
 * write the parameters and body, and has relayResponse() read records until the end record
 * arrives. Header lines and body bytes go to the response handler as they come in, and the
 * resulting status is kept in the request data. Each connection obtained is given back on every
 * return path, marked bad if the exchange broke off. Reads and writes share one request deadline,
 * while waiting for a connection has its own.
 */
#include "veRequestSynch.h"

#include "veFastCgiRecord.h"
#include "veLoggerService.h"
#include "veStatisticsService.h"
#include "veStatsMsgCreator.h"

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

// Parsing stops at the first character that is not a digit, so "404 Not Found" gives 404 and a
// text without a leading number gives 0. The INT_MAX limit keeps the cast from losing bits.
int parseStatus(const char* text, size_t length)
{
    return static_cast<int>(parseDecimal(text, length, INT_MAX));
}

// The text need not end in a null byte, so its length is checked before any bytes are compared.
bool startsWith(const char* text, size_t length, const char* prefix)
{
    const size_t prefixLength = std::strlen(prefix);
    return length >= prefixLength && std::memcmp(text, prefix, prefixLength) == 0;
}

bool equalsIgnoringCase(const char* text, size_t length, const char* word)
{
    return length == std::strlen(word) && qstrnicmp(text, word, static_cast<uint>(length)) == 0;
}

// Borrows its name and value: they point into the request's environment, into literals or into
// local byte arrays, all of which must outlive the pair.
struct Pair
{
    const char* name;
    size_t nameLength;
    const char* value;
    size_t valueLength;
};

} // namespace

// The log prefix is built from m_data, not from the parameter, which is empty after the move. The
// class therefore has to declare m_data ahead of m_logPrefix, as members are initialised in
// declaration order.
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
    // Reached from every return of serve(), so refused and failed requests are reported as ended
    // too.
    statistics.post(messages.createRequestEnded(id));
    return status;
}

// Worked out afresh before each blocking call, so that all reads and writes of a request draw on
// one time budget instead of each getting the full timeout.
unsigned int veRequestSynch::remainingRequestMs() const
{
    return veTickClock::remaining(m_requestDeadline, m_clock.now());
}

unsigned int veRequestSynch::remainingConnectionMs() const
{
    return veTickClock::remaining(m_connectionDeadline, m_clock.now());
}

uint16_t veRequestSynch::recordRequestId() const
{
    // A FastCGI header has 16 bits for the id, so request 65537 goes out as 1; logs and statistics
    // keep the full number.
    return static_cast<uint16_t>(m_data->requestId() & 0xFFFF);
}

void veRequestSynch::logFailure(const char* message) const
{
    VE_LOG(VE_LOG_ERROR, "%s %s", m_logPrefix.constData(), message);
}

// Used directly when the connection could not be opened: no process request was reported as
// started then, so none may be reported as ended.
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

// Only a failure to open the connection leads to another attempt. Once anything may have been
// sent, the request is not repeated, since the process could already have acted on it.
int veRequestSynch::serve()
{
    const int id = m_data->requestId();
    for (int attempt = 1;; ++attempt) {
        VE_LOG(VE_LOG_DEBUG, "Request %d needs a free connection.", id);
        veConnectionRef connection;
        // An unknown MIME type arrives as an exception and is answered with a short text; a
        // timeout arrives as a null connection and sets the status alone.
        try {
            connection = m_loadBalancer.getFreeConnection(m_mimeType, remainingConnectionMs());
        } catch (const veInvalidMimeTypeException&) {
            logFailure("No Free Connection was found within 'System Timeout'");
            // The status goes first: once body bytes are out, the web
            // server has already sent its status line.
            m_responseHandler.setStatus(*m_data, 503);
            m_data->setStatus(503);
            // The size is reduced by one to leave out the terminating null byte.
            m_responseHandler.sendResponse(m_data->nativeRequest(), SystemBusy, sizeof SystemBusy - 1);
            VE_LOG(VE_LOG_DEBUG, "Request %d failed to get a free connection.", id);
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
            // Attempts count from 1, so a limit of 3 would allow two retries and answer 500 on the
            // third failure.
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
        // Counted before the connection goes back, so the balancer's comparison with the process's
        // request limit includes this request.
        connection->countRequest();
        veStatisticsService::instance().post(veStatsMsgCreator::instance().createProcessReqStarted(connection));

        // Cleared here as well as in readResponse(), because a failure in sendRequest() never gets
        // that far and the flag is examined below.
        m_endRequestReceived = false;
        bool served = false;
        VE_LOG(VE_LOG_DEBUG, "Request %d is sending its info to the process.", id);
        if (!sendRequest(*connection)) {
            VE_LOG(VE_LOG_DEBUG, "Request %d has failed to send its info to the process.", id);
        } else {
            VE_LOG(VE_LOG_DEBUG, "Request %d is processing the response from the process.", id);
            if (!relayResponse(*connection))
                VE_LOG(VE_LOG_DEBUG, "Request %d has failed to process the response from the process.", id);
            else
                served = true;
        }

        if (!served) {
            // A failed request is never reported as a success: unless an
            // error status was set already (by PHP or by the failure), it
            // is a server error.
            if (m_data->status() < 400 || m_data->status() > 599)
                m_data->setStatus(500);
            // The status is settled first: 200 or 302 has become 500 by now, while 503 from a
            // timeout or 404 from PHP stays.
            connection->disconnect();
            // The process may still be busy with what it was sent; the
            // launcher retires it instead of handing it to the next request.
            if (!m_endRequestReceived)
                connection->markBad();
            // Has to follow the marking, because the balancer looks at isBad() to choose between
            // the free queue and the launcher.
            finishWith(connection);
            return m_data->status();
        }

        VE_LOG(VE_LOG_DEBUG, "Request %d is disconnecting the process connection.", id);
        if (!connection->disconnect()) {
            finishWith(connection);
            return 500;
        }
        VE_LOG(VE_LOG_DEBUG, "Request %d is returning the process connection.", id);
        finishWith(connection);
        return m_data->status();
    }
}

bool veRequestSynch::sendRequest(veProcessConnection& connection)
{
    try {
        uint64_t bodyLength = 0;
        // The order is that of the protocol, and the first failure skips the rest. sendParams()
        // must also run before sendBody() because it finds the body length. An empty record closes
        // each of the two streams; without it the process would go on waiting for more.
        return sendBeginRequest(connection) && sendParams(connection, bodyLength) &&
               writeEmptyRecord(connection, veFastCgiRecord::Params) && sendBody(connection, bodyLength) &&
               writeEmptyRecord(connection, veFastCgiRecord::Stdin);
    } catch (vePCWriteUserTimeOutException* e) {
        delete e;
        logFailure("Unable to send request within 'Request Timeout'");
        m_data->setStatus(503);
    } catch (veException* e) {
        delete e;
        logFailure("Unable to send request (unknown error)");
        m_data->setStatus(500);
    }
    return false;
}

// Turns exceptions into a status and a false result, so that serve() can still give the connection
// back: 503 for either kind of timeout, 500 for other failures.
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
    }
    return false;
}

bool veRequestSynch::writeAll(veProcessConnection& connection, const char* bytes, size_t length)
{
    size_t written = 0;
    // The number of bytes written is dropped; callers rely on the result alone.
    return connection.write(bytes, length, written, remainingRequestMs());
}

bool veRequestSynch::writeEmptyRecord(veProcessConnection& connection, uint8_t type)
{
    char header[veFastCgiRecord::HeaderLength];
    veFastCgiRecord::writeHeader(header, type, recordRequestId(), 0, 0);
    return writeAll(connection, header, sizeof header);
}

bool veRequestSynch::sendBeginRequest(veProcessConnection& connection)
{
    char record[veFastCgiRecord::BeginRequestLength];
    veFastCgiRecord::writeBeginRequest(record);
    return writeAll(connection, record, sizeof record);
}

// Collects the variables, checks their sizes, then packs them into as few writes as the record
// size allows. bodyLength is filled in on the way and stays 0 when there is no CONTENT_LENGTH, in
// which case sendBody() sends nothing.
bool veRequestSynch::sendParams(veProcessConnection& connection, uint64_t& bodyLength)
{
    bodyLength = 0;
    const char* const* environment = m_data->environment();
    const bool extended = m_data->isExtended();
    if (!environment && !extended)
        return true;

    // Storage for the decimal texts of the extended pairs.
    QByteArray userId;
    QByteArray groupId;
    QByteArray root;

    // Every pair is checked before anything is written, so that a request
    // whose variables cannot be sent sends none of them.
    std::vector<Pair> pairs;
    if (environment) {
        for (const char* const* entry = environment; *entry; ++entry) {
            const char* text = *entry;
            // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
            // Entries without one are left out.
            const char* equals = std::strchr(text, '=');
            if (!equals)
                continue;
            const char* value = equals + 1;
            pairs.push_back({text, static_cast<size_t>(equals - text), value, std::strlen(value)});
            if (std::strncmp(text, ContentLengthPrefix, sizeof ContentLengthPrefix - 1) == 0) {
                const long long length = parseDecimal(value, std::strlen(value), LLONG_MAX);
                // A negative or unreadable length counts as no body. If the variable occurs twice,
                // the later one decides.
                bodyLength = length > 0 ? static_cast<uint64_t>(length) : 0;
            }
        }
    }
    if (extended) {
        if (m_data->userId() != 0) {
            userId = QByteArray::number(m_data->userId());
            // The name length is written by hand and must match the literal: 18 characters here,
            // 19 for the group. An id of 0 is treated as not set and is left out.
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
    for (const Pair& pair : pairs) {
        // Name and value are tested on their own first, so pairLength() is only asked about
        // lengths that each fit into a record.
        if (pair.nameLength > veFastCgiRecord::MaxContentLength ||
            pair.valueLength > veFastCgiRecord::MaxContentLength ||
            veFastCgiRecord::pairLength(pair.nameLength, pair.valueLength) > veFastCgiRecord::MaxContentLength) {
            // At most 64 bytes of the name are logged, as the name itself may be what is too long.
            const QByteArray name(pair.name, static_cast<qsizetype>(qMin<size_t>(pair.nameLength, 64)));
            VE_LOG(VE_LOG_ERROR, "%s The variable %s is %zu bytes long and does not fit into a FastCGI record.",
                   m_logPrefix.constData(), name.constData(), pair.nameLength + pair.valueLength);
            return false;
        }
    }

    std::unique_ptr<char[]> buffer(new char[ParamsBufferSize]);
    // Room for the header is kept in front of the content, so that flush() can send a record with
    // a single write. The buffer must hold the header, MaxContentLength bytes and the padding.
    char* const content = buffer.get() + veFastCgiRecord::HeaderLength;
    size_t total = 0;
    auto flush = [&]() {
        const uint8_t padding = veFastCgiRecord::paddingFor(total);
        veFastCgiRecord::writeHeader(buffer.get(), veFastCgiRecord::Params, recordRequestId(),
                                     static_cast<uint16_t>(total), padding);
        std::memset(content + total, 0, padding);
        const bool written = writeAll(connection, buffer.get(), veFastCgiRecord::HeaderLength + total + padding);
        total = 0;
        return written;
    };
    for (const Pair& pair : pairs) {
        const size_t length = veFastCgiRecord::pairLength(pair.nameLength, pair.valueLength);
        // A pair is not split across records here. With a limit of 65535, a record holding 65000
        // bytes is sent before a pair of 600 bytes is added, and the pair then opens the next
        // record.
        if (total + length > veFastCgiRecord::MaxContentLength && !flush())
            return false;
        veFastCgiRecord::writePair(content + total, pair.name, pair.nameLength, pair.value, pair.valueLength);
        total += length;
    }
    // An empty remainder must not be flushed: a Params record without content ends the stream, and
    // sendRequest() writes that one itself.
    return total == 0 || flush();
}

bool veRequestSynch::sendBody(veProcessConnection& connection, uint64_t bodyLength)
{
    uint64_t remaining = bodyLength;
    while (remaining > 0) {
        // A rest below MaxContentLength fits into one record; anything longer, or exactly that
        // long, is cut to MaxPaddedContentLength and the remainder takes another round. The chunk
        // thus stays within the 16-bit length field.
        const size_t chunk = remaining < veFastCgiRecord::MaxContentLength
                                 ? static_cast<size_t>(remaining)
                                 : veFastCgiRecord::MaxPaddedContentLength;
        const uint8_t padding = veFastCgiRecord::paddingFor(chunk);
        char header[veFastCgiRecord::HeaderLength];
        veFastCgiRecord::writeHeader(header, veFastCgiRecord::Stdin, recordRequestId(), static_cast<uint16_t>(chunk),
                                     padding);
        if (!writeAll(connection, header, sizeof header))
            return false;
        // The header has already promised this many bytes. If the client delivers fewer, the
        // record cannot be completed, so the request fails and serve() marks the connection bad.
        const size_t passed = m_responseHandler.readRequestBody(*m_data, chunk, connection, remainingRequestMs());
        if (passed < chunk) {
            VE_LOG(VE_LOG_ERROR, "%s The client sent %zu of the %zu body bytes of a record.", m_logPrefix.constData(),
                   passed, chunk);
            return false;
        }
        if (padding != 0) {
            // Padding is written from this array, so paddingFor() must not return more than 8.
            static const char zeros[8] = {};
            if (!writeAll(connection, zeros, padding))
                return false;
        }
        remaining -= chunk;
    }
    return true;
}

// Reads one record after another until the end record, which is the only way to succeed; a failed
// read, a failed delivery to the client or an unexpected record type gives false. The parsing
// state is reset first and then carried from record to record by processStdout().
bool veRequestSynch::readResponse(veProcessConnection& connection)
{
    m_headersComplete = false;
    m_endRequestReceived = false;
    m_pendingLine.clear();
    std::unique_ptr<char[]> buffer(new char[ReceiveBufferSize]);
    for (;;) {
        char header[veFastCgiRecord::HeaderLength];
        // Cleared so that the log line below does not show a code left by an earlier call.
        errno = 0;
        if (!connection.read(header, sizeof header, remainingRequestMs())) {
            VE_LOG(VE_LOG_ERROR, "Failed to read the response for \"%s\". Code %d.", m_data->scriptPath().constData(),
                   errno);
            return false;
        }
        const uint8_t type = static_cast<uint8_t>(header[1]);
        // The length is sent high byte first: bytes 1 and 2 mean 258. Going through uint8_t keeps
        // bytes of 128 and above from turning negative where char is signed.
        const size_t contentLength =
            (static_cast<size_t>(static_cast<uint8_t>(header[4])) << 8) | static_cast<uint8_t>(header[5]);
        const size_t padding = static_cast<uint8_t>(header[6]);
        if (contentLength + padding > 0) {
            errno = 0;
            // Padding is read along with the content, or the next header would be read from the
            // wrong place. The two can reach 65535 + 255 = 65790 bytes, which ReceiveBufferSize
            // has to cover.
            if (!connection.read(buffer.get(), contentLength + padding, remainingRequestMs())) {
                VE_LOG(VE_LOG_ERROR, "Failed to read the response for \"%s\". Code %d.",
                       m_data->scriptPath().constData(), errno);
                return false;
            }
        }
        switch (type) {
        case veFastCgiRecord::EndRequest:
            // The content of the end record is read but not evaluated, so an application status in
            // it does not affect the result.
            m_endRequestReceived = true;
            return true;
        case veFastCgiRecord::Stderr:
            // The content has no terminating null byte, hence the explicit length in the format.
            if (contentLength > 0)
                VE_LOG(VE_LOG_ERROR, "%.*s", static_cast<int>(contentLength), buffer.get());
            break;
        case veFastCgiRecord::Stdout:
            if (!processStdout(buffer.get(), contentLength))
                return false;
            break;
        default:
            return false;
        }
    }
}

// Splits the output into header lines up to the first empty line and passes the rest on as body.
// Records may cut the output anywhere, so an unfinished line waits in m_pendingLine for the next
// call. The result is false only when the body could not be delivered.
bool veRequestSynch::processStdout(const char* content, size_t length)
{
    size_t position = 0;
    while (!m_headersComplete && position < length) {
        const char* start = content + position;
        const char* lineFeed = static_cast<const char*>(std::memchr(start, '\n', length - position));
        if (!lineFeed) {
            // A line cut by the end of the record: it goes on in the next.
            m_pendingLine.append(start, static_cast<qsizetype>(length - position));
            position = length;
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
        // Moved past the line feed before the empty-line check, because the body starts at this
        // position once the loop is left.
        position = static_cast<size_t>(lineFeed - content) + 1;

        // An empty line ends the headers even when it was split: a pending "\r" joined with a
        // following "\n" has length 0 after the trimming.
        if (lineLength == 0) {
            m_pendingLine.clear();
            m_headersComplete = true;
            m_responseHandler.headersComplete(*m_data);
            break;
        }
        // Recognised only as an unbroken line at the start of a record. "HTTP/1.1 404 Not Found"
        // sets the status to 404, and the line is not passed on as a header.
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
        // Cleared only now, because the line handled above may point into this buffer.
        if (joined)
            m_pendingLine.clear();
    }

    // Once the headers are complete, later records skip the loop and are sent whole from position
    // 0. A record that ends with the empty line sends nothing.
    if (m_headersComplete && position < length) {
        if (!m_responseHandler.sendResponse(m_data->nativeRequest(), content + position, length - position)) {
            VE_LOG(VE_LOG_ERROR, "Failed to send response for \"%s\". Code %d.", m_data->scriptPath().constData(),
                   errno);
            return false;
        }
    }
    return true;
}

void veRequestSynch::processHeaderLine(const char* line, size_t length)
{
    const char* colon = static_cast<const char*>(std::memchr(line, ':', length));
    // A line without a colon is dropped without failing the response.
    if (!colon)
        return;
    const size_t nameLength = static_cast<size_t>(colon - line);
    // Blanks after the colon are skipped, trailing ones are kept. "Status: 404 Not Found" gives
    // the value "404 Not Found", and an empty value is allowed.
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
        // The handler is told at once about 404 only; other codes are stored in the request data,
        // from which serve() takes its result.
        if (status == 404)
            m_responseHandler.setStatus(*m_data, 404);
        m_data->setStatus(status);
    }
}
