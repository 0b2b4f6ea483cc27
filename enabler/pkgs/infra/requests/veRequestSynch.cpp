/*
 * Carries one web request through a PHP process and its answer back to the client. runFlow gathers
 * the body, takes a connection from the load balancer, sends the request as FastCGI records and
 * relays the answer through the parser, which reports back to this object as its sink. Steps that
 * go wrong record their failure through fail, whose first call wins, and conclude turns it into
 * one status and outcome. m_discarding links the two directions: once set, the answer is still
 * read to its end but no longer passed on. A connection is returned only after its request has
 * been concluded or given up.
 */
#include "veRequestSynch.h"

#include "veFastCgiRecord.h"
#include "veFastCgiRecordReader.h"
#include "veLoggerService.h"
#include "veStatisticsService.h"
#include "veStatsMsgCreator.h"
#include "veChildEnvironment.h"
#include "veDecimal.h"
#include "veStatusTable.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace {

constexpr char SystemBusy[] = "System Busy";

bool isErrorStatus(int status)
{
    return status >= 400 && status <= 599;
}

// The body length the web server announced in CONTENT_LENGTH; 0 without.
// Read as atoi reads a number, saturating instead of overflowing.
uint64_t contentLength(const char* const* environment)
{
    const char* value = veEnvironmentValue(environment, "CONTENT_LENGTH");
    if (!value)
        return 0;
    // The lower bound 0 keeps a negative number from becoming a huge length in the unsigned
    // result.
    return uint64_t(veLeadingDecimal(value, 0, LLONG_MAX, veLeadingBlanks::SpaceOrTab));
}

} // namespace

// Members are initialised in the order of their declaration: m_data has to stay declared ahead of
// m_logPrefix, which reads the script path from it because the parameter `data` has been moved
// from.
veRequestSynch::veRequestSynch(std::unique_ptr<veRequestData> data, veLoadBalancer& loadBalancer,
                               veResponseHandler& responseHandler, uint32_t requestDeadline,
                               uint32_t connectionDeadline, const QByteArray& mimeType, const veClock& clock)
    : m_data(std::move(data)),
      m_loadBalancer(loadBalancer),
      m_responseHandler(responseHandler),
      m_mimeType(mimeType),
      m_requestDeadline(requestDeadline),
      m_connectionDeadline(connectionDeadline),
      m_clock(clock),
      m_logPrefix("Request for " + m_data->scriptPath() + ":"),
      m_parser(*this)
{
    // Without other spooling settings, a body of unknown length may be no larger than what is kept
    // in memory.
    m_spooling.maxLength = BodyPrefetchLimit;
}

veRequestSynch::~veRequestSynch() = default;

int veRequestSynch::execute()
{
    veStatisticsService& statistics = veStatisticsService::instance();
    veStatsMsgCreator& messages = veStatsMsgCreator::instance();
    const int id = m_data->requestId();
    statistics.post(messages.createRequestInProcess(id));
    // The flow's various returns all come back through this call, which pairs the message before
    // it with the one after it.
    const int status = serve();
    statistics.post(messages.createRequestEnded(id));
    return status;
}

int veRequestSynch::serve()
{
    // m_outcome is settled inside the flow, by conclude or answerSystemBusy, so it can be handed
    // on only afterwards.
    const int status = runFlow();
    m_responseHandler.setOutcome(*m_data, m_outcome);
    return status;
}

// --- The flow -------------------------------------------------------------------

int veRequestSynch::runFlow()
{
    const int id = m_data->requestId();
    // The body is read before a connection is taken, so a slow client holds no process meanwhile.
    // The exception is a body of known length above BodyPrefetchLimit, which is streamed once
    // connected. When either reader returns false it has already recorded the failure that
    // conclude reports.
    if (m_data->isBodyLengthUnknown()) {
        if (!spoolBody())
            return conclude();
    } else {
        m_body.length = contentLength(m_data->environment());
        if (!prefetchBody())
            return conclude();
    }

    // `attempt` counts connections that could not be opened. The two cases that step it back are
    // bounded by counters of their own, so the loop still ends.
    for (int attempt = 1;; ++attempt) {
        VE_LOG(VE_LOG_DEBUG, "Request %d needs a free connection.", id);
        veConnectionRef connection;
        try {
            connection = m_loadBalancer.getFreeConnection(m_mimeType, remainingConnectionMs());
        } catch (const veInvalidMimeTypeException&) {
            return answerSystemBusy();
        }
        if (!connection) {
            VE_LOG(VE_LOG_DEBUG, "Request %d failed to get a free connection.", id);
            fail(503);
            return conclude();
        }
        VE_LOG(VE_LOG_DEBUG, "Request %d got a free connection (%s).", id, connection->name().constData());

        // An impersonation token has no use here: processes are reached
        // through owner-only sockets, and the Apache adapter never sets one.

        if (!connection->connect()) {
            // Read before the connection goes back, after which another request may be using it.
            const QByteArray cause = connection->lastError();
            // Its process has closed its socket: the connection goes to the
            // launcher, not back to the free ones, where the next request
            // would meet it again.
            const bool ended = connection->nothingListens();
            // The mark has to be set before giveBack, since it decides where the connection goes.
            if (ended)
                connection->markBad();
            giveBack(connection);
            // An ended process costs no attempt: at attempt 1 the decrement gives 0 and the loop's
            // increment makes it 1 again. m_endedProcessesPassed limits how often this happens.
            if (ended && m_endedProcessesPassed < MaxEndedProcessesPassed) {
                ++m_endedProcessesPassed;
                VE_LOG(VE_LOG_DEBUG, "Request %d found the process of its connection ended; trying another.", id);
                --attempt;
                continue;
            }
            if (attempt >= MaxOpenAttempts) {
                if (!cause.isEmpty())
                    VE_LOG(VE_LOG_ERROR, "%s", cause.constData());
                VE_LOG(VE_LOG_ERROR, "Request %d could not connect the process connection. ", id);
                fail(500);
                return conclude();
            }
            VE_LOG(VE_LOG_DEBUG, "Request %d could not connect the process connection. Retrying...", id);
            continue;
        }
        VE_LOG(VE_LOG_DEBUG, "Request %d has connected the process connection.", id);
        const int requestNumber = connection->countRequest();
        const char* const* environment = m_data->environment();
        const char* uri = veEnvironmentValue(environment, "REQUEST_URI");
        if (veStatus::ProcessSlot* slot = connection->statusSlot())
            slot->beginRequest(static_cast<uint64_t>(requestNumber), m_data->scriptPath(), uri,
                               m_data->clientAddress());
        // From here on the connection has to leave through finishWith, which posts the matching
        // end message; giveBack alone would leave the start unanswered.
        veStatisticsService::instance().post(veStatsMsgCreator::instance().createProcessReqStarted(connection));
        connection->channel().requestBegins(static_cast<uint64_t>(requestNumber), m_clock.monotonicUs(),
                                            veEnvironmentValue(environment, "REQUEST_METHOD"), uri,
                                            m_data->scriptPath());

        // Nothing is returned: the result lies in m_failure and in the flags that
        // mayTryAnotherProcess and finishOn read.
        serveOn(*connection);
        connection->channel().requestEnds();
        if (mayTryAnotherProcess(*connection)) {
            VE_LOG(VE_LOG_INFO, "Request %d found its kept connection \"%s\" closed by the process (%s); trying another.",
                   id, connection->name().constData(), m_failure.cause.constData());
            ++m_closedKeptConnections;
            // Nothing of this attempt reached the process or the client.
            m_failure = Failure();
            // fail had set this together with m_failure; left on, it would drop the answer of the
            // next process.
            m_discarding = false;
            connection->disconnect();
            connection->markBad();
            finishWith(connection);
            --attempt;
            continue;
        }
        // Success means that no failure was recorded, not that serveOn reached its end: a client
        // that stopped sending its body also leaves one, although the exchange with the process
        // was completed.
        return finishOn(connection, !m_failure.set);
    }
}

int veRequestSynch::answerSystemBusy()
{
    logFailure("No Free Connection was found within 'System Timeout'");
    // The status goes first: once body bytes are out, the web server has
    // already sent its status line.
    m_responseHandler.setStatus(*m_data, 503);
    m_data->setStatus(503);
    // sizeof counts the terminating null byte, so 11 characters are sent.
    m_responseHandler.sendResponse(m_data->nativeRequest(), SystemBusy, sizeof SystemBusy - 1);
    VE_LOG(VE_LOG_DEBUG, "Request %d failed to get a free connection.", m_data->requestId());
    // "System Busy" under 503 is the whole answer.
    m_outcome = veRequestOutcome::Served;
    return 503;
}

void veRequestSynch::serveOn(veProcessConnection& connection)
{
    const int id = m_data->requestId();
    // These three describe one attempt only. Values left from an earlier process would mislead the
    // choice to try another one and the choice to retire this one.
    m_endRequestReceived = false;
    m_connectionBroke = false;
    m_requestBytesOut = 0;
    VE_LOG(VE_LOG_DEBUG, "Request %d is sending its info to the process.", id);
    if (!sendRequest(connection)) {
        VE_LOG(VE_LOG_DEBUG, "Request %d has failed to send its info to the process.", id);
        return;
    }
    VE_LOG(VE_LOG_DEBUG, "Request %d is processing the response from the process.", id);
    if (!relayResponse(connection))
        VE_LOG(VE_LOG_DEBUG, "Request %d has failed to process the response from the process.", id);
}

bool veRequestSynch::mayTryAnotherProcess(const veProcessConnection& connection) const
{
    // Once any byte went out the process may have run the script (and died
    // of it): running it again elsewhere could repeat what it did, so that
    // failure is the request's answer.
    const bool bodyAtHand = m_body.length == 0 || m_body.atHand || m_body.streamed == 0;
    // Another try needs a broken connection that had been kept from an earlier request, with not
    // one byte written to it. The body must be repeatable too: there is none, it is held in memory
    // or a file, or nothing of it has been taken from the client yet.
    return m_connectionBroke && m_requestBytesOut == 0 && connection.isReused() && bodyAtHand &&
           m_closedKeptConnections < MaxOpenAttempts;
}

int veRequestSynch::finishOn(const veConnectionRef& connection, bool served)
{
    const int id = m_data->requestId();
    // After a failure the connection is closed in either case, but a process whose end record
    // arrived has finished its work and is not marked bad.
    if (!served) {
        connection->disconnect();
        // The process may still be busy with what it was sent; the launcher
        // retires it instead of handing it to the next request.
        if (!m_endRequestReceived)
            connection->markBad();
        const int status = conclude();
        finishWith(connection);
        return status;
    }
    // The connection stays open for the process's next request, unless
    // this was the process's last one.
    if (connection->isRetiring()) {
        VE_LOG(VE_LOG_DEBUG, "Request %d is disconnecting the process connection.", id);
        if (!connection->disconnect()) {
            // Recorded before conclude runs, so the request ends with 500 although its answer was
            // read completely.
            fail(500);
            const int status = conclude();
            finishWith(connection);
            return status;
        }
    }
    VE_LOG(VE_LOG_DEBUG, "Request %d is returning the process connection.", id);
    const int status = conclude();
    finishWith(connection);
    return status;
}

int veRequestSynch::conclude()
{
    if (!m_failure.set) {
        m_outcome = veRequestOutcome::Served;
        // May be 0, when PHP set no status.
        return m_data->status();
    }
    if (!m_failure.cause.isEmpty())
        VE_LOG(VE_LOG_ERROR, "%s", m_failure.cause.constData());
    if (!m_failure.message.isEmpty())
        logFailure(m_failure.message.constData());
    // A failed request is never reported as a success.
    const int answered = m_data->status();
    // The failure's own status comes first, then an error status PHP has set, then 500. With a
    // failure status of 0, an answered 404 stays 404, while an answered 200 or 0 becomes 500.
    const int status = m_failure.status != 0 ? m_failure.status : isErrorStatus(answered) ? answered : 500;
    m_data->setStatus(status);
    m_outcome = m_outputStarted ? veRequestOutcome::FailedAfterOutput : veRequestOutcome::FailedBeforeOutput;
    // Once body bytes have gone out the web server has sent its status line, so only the stored
    // status and the outcome can still tell of the failure.
    if (m_outcome == veRequestOutcome::FailedBeforeOutput)
        m_responseHandler.setStatus(*m_data, status);
    return status;
}

void veRequestSynch::fail(int status, const QByteArray& message, const QByteArray& cause)
{
    // Set even when a failure is already recorded, so that the rest of the answer is dropped in
    // that case too.
    m_discarding = true;
    // The first failure is the cause and later ones are its consequences. Callers rely on this
    // when they pass status 0 on their way out: a 408 recorded earlier remains, and only without
    // one does 0 leave the choice to conclude.
    if (m_failure.set)
        return;
    m_failure.set = true;
    m_failure.status = status;
    m_failure.message = message;
    m_failure.cause = cause;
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

unsigned int veRequestSynch::remainingRequestMs() const
{
    // The time is read once so that both deadlines are measured against the same moment.
    const uint32_t now = m_clock.tickMs();
    const unsigned int remaining = veClock::remainingMs(m_requestDeadline, now);
    // The grace can only lengthen the wait: with 300 ms left for the request and 1000 ms of grace
    // the result is 1000, and the other way round as well.
    return m_draining ? std::max(remaining, veClock::remainingMs(m_drainDeadline, now)) : remaining;
}

unsigned int veRequestSynch::remainingConnectionMs() const
{
    return veClock::remainingMs(m_connectionDeadline, m_clock.tickMs());
}

uint16_t veRequestSynch::recordRequestId() const
{
    return veFastCgiRequestWriter::recordRequestId(m_data->requestId());
}

void veRequestSynch::logFailure(const char* message) const
{
    VE_LOG(VE_LOG_ERROR, "%s %s", m_logPrefix.constData(), message);
}

// --- The client's body ------------------------------------------------------------

bool veRequestSynch::prefetchBody()
{
    // A body above the limit is left unread with atHand still false, which makes sendRequest
    // stream it from the client.
    if (m_body.length == 0 || m_body.length > BodyPrefetchLimit)
        return true;
    QByteArray& bytes = m_body.bytes;
    bytes.resize(static_cast<qsizetype>(m_body.length));
    size_t have = 0;
    while (have < m_body.length) {
        size_t got = 0;
        const veBodyRead read = m_responseHandler.readRequestBody(*m_data, bytes.data() + have,
                                                                  m_body.length - have, remainingRequestMs(), got);
        if (read == veBodyRead::Data) {
            // Bounded by the room that was offered, so that `have` cannot pass the end of the
            // buffer.
            have += std::min(got, static_cast<size_t>(m_body.length) - have);
            continue;
        }
        if (read == veBodyRead::End)
            break;
        clientFailed(read);
        return false;
    }
    // A body that ends early (the web server already consumed it, as for
    // an error document) is whatever arrived.
    bytes.truncate(static_cast<qsizetype>(have));
    // m_body.length keeps the announced value even if less arrived. With 100 announced and 60
    // received, sendRequest sees 60 sent of 100 and adds a second closing record.
    m_body.atHand = true;
    return true;
}

// Fills the memory buffer first and turns to a file only when a byte beyond it arrives. A body of
// exactly BodyPrefetchLimit bytes therefore stays in memory: the next read goes into `chunk`,
// reports the end, and no file is started.
bool veRequestSynch::spoolBody()
{
    constexpr size_t ChunkLength = veFastCgiRecord::MaxPaddedContentLength;
    QByteArray& bytes = m_body.bytes;
    bytes.resize(static_cast<qsizetype>(BodyPrefetchLimit));
    std::unique_ptr<char[]> chunk;
    uint64_t total = 0;
    for (;;) {
        // In memory while it fits, then in the spool file.
        const bool inMemory = !m_body.file && total < BodyPrefetchLimit;
        if (!inMemory && !chunk)
            chunk.reset(new char[ChunkLength]);
        char* const buffer = inMemory ? bytes.data() + total : chunk.get();
        const size_t capacity = inMemory ? static_cast<size_t>(BodyPrefetchLimit - total) : ChunkLength;
        size_t got = 0;
        const veBodyRead read = m_responseHandler.readRequestBody(*m_data, buffer, capacity, remainingRequestMs(), got);
        if (read == veBodyRead::End)
            break;
        if (read != veBodyRead::Data) {
            clientFailed(read);
            return false;
        }
        got = std::min(got, capacity);
        total += got;
        // `total` already includes the bytes just read, so a body over the limit is refused before
        // its excess is written to the file.
        if (total > m_spooling.maxLength) {
            refuseLargeBody(m_spooling.limitName.isEmpty() ? "its limit" : m_spooling.limitName,
                            m_spooling.maxLength);
            return false;
        }
        if (inMemory || got == 0)
            continue;
        // The file starts with the full memory buffer, so the chunk appended below continues it in
        // order.
        if (!m_body.file && !startSpoolFile())
            return false;
        if (!m_body.file->append(buffer, got)) {
            logFailure("Unable to keep the request body: " + m_body.file->errorText());
            fail(500);
            return false;
        }
    }
    if (m_body.file)
        bytes.clear();
    else
        bytes.truncate(static_cast<qsizetype>(total));
    // From here on the length is the real one; requestPairs announces it to the process.
    m_body.length = total;
    m_body.atHand = true;
    return true;
}

bool veRequestSynch::startSpoolFile()
{
    // Without a spool the memory buffer is the limit, and going beyond it is answered like any
    // body that is too large.
    if (!m_spooling.spool) {
        refuseLargeBody("what is kept in memory", BodyPrefetchLimit);
        return false;
    }
    QByteArray error;
    m_body.file = m_spooling.spool->create(error);
    // This is reached only once the buffer is full, so its whole size is body data.
    if (!m_body.file || !m_body.file->append(m_body.bytes.constData(), static_cast<size_t>(m_body.bytes.size()))) {
        // The text is taken from the file when one was created, otherwise from create, and has to
        // be read before the reset below destroys the file.
        logFailure("Unable to keep the request body: " + (m_body.file ? m_body.file->errorText() : error));
        m_body.file.reset();
        fail(500);
        return false;
    }
    m_body.bytes.clear();
    return true;
}

void veRequestSynch::refuseLargeBody(const QByteArray& limitName, uint64_t limit)
{
    VE_LOG(VE_LOG_INFO, "%s The request body, sent without its length, is larger than %s (%llu bytes).",
           m_logPrefix.constData(), limitName.constData(), static_cast<unsigned long long>(limit));
    fail(413);
}

void veRequestSynch::clientFailed(veBodyRead read)
{
    if (read == veBodyRead::TimedOut)
        VE_LOG(VE_LOG_INFO, "%s The client did not send its request body within 'Request Timeout'.",
               m_logPrefix.constData());
    else if (read == veBodyRead::ClientGone)
        VE_LOG(VE_LOG_INFO, "%s The client went away while sending its request body.", m_logPrefix.constData());
    // A timeout is answered 408, a body over the web server's limit 413, and a vanished client or
    // another read failure 400.
    fail(read == veBodyRead::TimedOut ? 408 : read == veBodyRead::TooLarge ? 413 : 400);
    // After a timeout the request has no time left. The grace lets the process still be given the
    // end of its input and its answer be read off.
    startDrainGrace();
}

// Returns true even when the client stops early, so that the caller goes on to close the body; a
// failure of the client is kept in m_failure. Write errors leave as exceptions, which sendRequest
// handles.
bool veRequestSynch::streamBody(veProcessConnection& connection)
{
    constexpr size_t Capacity = veFastCgiRecord::MaxPaddedContentLength;
    std::unique_ptr<char[]> record(new char[veFastCgiRecord::HeaderLength + Capacity + 8]);
    // The client's bytes are read straight to their place in the record, behind the header, so
    // framing them needs no copy. The 8 extra bytes at the end leave room for padding.
    char* const content = record.get() + veFastCgiRecord::HeaderLength;
    const uint64_t length = m_body.length;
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
        // Counted before the write: these bytes cannot be read from the client again, even if the
        // write fails, and mayTryAnotherProcess has to know that.
        m_body.streamed += got;
        // Ten bytes of content make a record of 24: 8 of header, 10 of content and 6 of padding.
        const size_t size = veFastCgiRequestWriter::frameStdin(record.get(), recordRequestId(), got);
        writeAll(connection, record.get(), size);
        remaining -= got;
        m_body.sent += got;
    }
    return true;
}

bool veRequestSynch::sendSpoolFile(veProcessConnection& connection)
{
    constexpr size_t Capacity = veFastCgiRecord::MaxPaddedContentLength;
    std::unique_ptr<char[]> record(new char[veFastCgiRecord::HeaderLength + Capacity + 8]);
    char* const content = record.get() + veFastCgiRecord::HeaderLength;
    while (m_body.sent < m_body.length) {
        // m_body.sent is also the read position in the file. sendRequest sets it to 0, so a try on
        // another process sends the body from its beginning.
        const size_t length = static_cast<size_t>(std::min<uint64_t>(m_body.length - m_body.sent, Capacity));
        if (!m_body.file->read(m_body.sent, content, length)) {
            logFailure("Unable to read the kept request body: " + m_body.file->errorText());
            fail(500);
            return false;
        }
        const size_t size = veFastCgiRequestWriter::frameStdin(record.get(), recordRequestId(), length);
        writeAll(connection, record.get(), size);
        m_body.sent += length;
    }
    return true;
}

// --- Sending --------------------------------------------------------------------

std::vector<veFastCgiPair> veRequestSynch::requestPairs(std::vector<QByteArray>& storage) const
{
    std::vector<veFastCgiPair> pairs = veFastCgiRequestWriter::environmentPairs(m_data->environment());
    // At most four values are added: the length, the user, the group and the root. The pairs point
    // to the bytes held in `storage`, so the caller has to keep it alive for as long as it uses
    // them.
    storage.reserve(4);
    const auto add = [&](const char* name, const QByteArray& value) {
        storage.push_back(value);
        pairs.push_back({name, std::strlen(name), storage.back().constData(), static_cast<size_t>(value.size())});
    };
    if (m_data->isBodyLengthUnknown()) {
        // The process gets the body read whole, with its length, and no
        // longer chunked.
        const auto replaced = [](const veFastCgiPair& pair) {
            const auto is = [&](const char* name) {
                // The name in a pair is a part of "name=value" without a null byte of its own, so
                // its length is compared before its bytes.
                return pair.nameLength == std::strlen(name) && std::memcmp(pair.name, name, pair.nameLength) == 0;
            };
            return is("CONTENT_LENGTH") || is("HTTP_TRANSFER_ENCODING");
        };
        // Removed before the real length is added, so that the process finds CONTENT_LENGTH only
        // once.
        pairs.erase(std::remove_if(pairs.begin(), pairs.end(), replaced), pairs.end());
        add("CONTENT_LENGTH", QByteArray::number(static_cast<qulonglong>(m_body.length)));
    }
    if (!m_data->isExtended())
        return pairs;
    // A user or group id of 0 counts as not set and is not passed on.
    if (m_data->userId() != 0)
        add("FCGI_EXTENDED_USER", QByteArray::number(m_data->userId()));
    if (m_data->groupId() != 0)
        add("FCGI_EXTENDED_GROUP", QByteArray::number(m_data->groupId()));
    const QByteArray root = m_data->root();
    if (!root.isEmpty())
        add("FCGI_EXTENDED_ROOT", root);
    return pairs;
}

bool veRequestSynch::sendRequest(veProcessConnection& connection)
{
    const uint16_t id = recordRequestId();
    QByteArray out;
    out.reserve(static_cast<qsizetype>(8192 + m_body.bytes.size()));
    // Asks the process to leave the connection open after its answer, so that a later request can
    // reuse it.
    veFastCgiRequestWriter::appendBeginRequest(out, veFastCgiRecord::KeepConnection);
    std::vector<QByteArray> storage;
    const std::vector<veFastCgiPair> pairs = requestPairs(storage);
    // This is found out before anything is written. The failure is not a broken connection, so no
    // other process is tried with the same variables.
    if (const veFastCgiPair* pair = veFastCgiRequestWriter::appendParams(out, id, pairs)) {
        const QByteArray name(pair->name, static_cast<qsizetype>(qMin<size_t>(pair->nameLength, 64)));
        VE_LOG(VE_LOG_ERROR, "%s The variable %s is %zu bytes long and does not fit into a FastCGI record.",
               m_logPrefix.constData(), name.constData(), pair->nameLength + pair->valueLength);
        fail(500);
        return false;
    }
    m_body.sent = 0;
    try {
        // A body in a file or still with the client goes out piece by piece after the parameters;
        // one held in memory joins them in a single write.
        if (m_body.length > 0 && (!m_body.atHand || m_body.file)) {
            writeAll(connection, out.constData(), static_cast<size_t>(out.size()));
            if (!(m_body.file ? sendSpoolFile(connection) : streamBody(connection))) {
                fail(0);
                return false;
            }
            // The parameters have been written; the buffer is used again for just the closing
            // records.
            out.clear();
        } else {
            veFastCgiRequestWriter::appendStdin(out, id, m_body.bytes.constData(),
                                                static_cast<size_t>(m_body.bytes.size()));
            m_body.sent = static_cast<uint64_t>(m_body.bytes.size());
        }
        // The empty STDIN record ends the body. php-cgi asks again for the
        // rest of a body that came up short of CONTENT_LENGTH: a second one
        // answers that question (php-cgi drains what it does not read).
        veFastCgiRequestWriter::appendEmptyRecord(out, veFastCgiRecord::Stdin, id);
        if (m_body.sent < m_body.length)
            veFastCgiRequestWriter::appendEmptyRecord(out, veFastCgiRecord::Stdin, id);
        writeAll(connection, out.constData(), static_cast<size_t>(out.size()));
        return true;
    } catch (vePCWriteUserTimeOutException* e) {
        // Exceptions are thrown as pointers, so the handler has to delete them. A timeout does not
        // set m_connectionBroke, and so it is final for the request.
        delete e;
        fail(503, "Unable to send request within 'Request Timeout'");
    } catch (veException* e) {
        // Taken before the exception that holds it is deleted.
        const QByteArray cause = e->getMessage();
        delete e;
        m_connectionBroke = true;
        fail(500, "Unable to send request (unknown error)", cause);
    }
    return false;
}

void veRequestSynch::writeAll(veProcessConnection& connection, const char* bytes, size_t length)
{
    size_t written = 0;
    try {
        connection.write(bytes, length, written, remainingRequestMs());
        m_requestBytesOut += written;
    } catch (...) {
        // A write that fails halfway still counts what went out: a single byte is enough to rule
        // out another process.
        m_requestBytesOut += written;
        throw;
    }
}

// --- Relaying ------------------------------------------------------------------

bool veRequestSynch::relayResponse(veProcessConnection& connection)
{
    try {
        // True means only that the end record arrived. A malformed header block or a failed client
        // write may have been recorded in m_failure on the way.
        if (readResponse(connection))
            return true;
        // Used when the records stopped or made no sense: an error status PHP has already sent is
        // kept, otherwise the request ends with 500.
        fail(0);
    } catch (vePCReadUserTimeOutException* e) {
        delete e;
        fail(503, "Unable to get the response within 'Request Timeout'");
    } catch (vePCWriteUserTimeOutException* e) {
        delete e;
        fail(503, "Unable to get the response within 'Request Timeout'");
    } catch (veException* e) {
        const QByteArray cause = e->getMessage();
        delete e;
        m_connectionBroke = true;
        fail(500, "Unable to get the response from PHP process", cause);
    }
    return false;
}

bool veRequestSynch::readResponse(veProcessConnection& connection)
{
    // An earlier attempt may have left a partial line or an error in the parser.
    m_parser.reset();
    m_endRequestReceived = false;
    veFastCgiRecordReader reader(connection);
    // A callable instead of a number: the time left is worked out when it is asked for, so a grace
    // that starts while the answer is being read takes effect.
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
        // Cleared so that the code logged below does not stem from an earlier, unrelated call.
        errno = 0;
        // The reader gets an empty function when no output waits to be flushed.
        if (!reader.next(record, timeout, m_unflushed ? std::function<void()>(flush) : std::function<void()>())) {
            VE_LOG(VE_LOG_ERROR, "Failed to read the response for \"%s\". Code %d.", m_data->scriptPath().constData(),
                   errno);
            return false;
        }
        switch (record.type) {
        case veFastCgiRecord::EndRequest:
            m_endRequestReceived = true;
            // While discarding, records are not fed to the parser, so it may never have seen the
            // end of the headers; finish would then report an error that the answer does not have.
            if (!m_discarding) {
                m_parser.finish();
                checkAnswer();
            }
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
            stdoutRecord(record.content, record.length);
            break;
        default:
            // With no end record received, finishOn marks the process bad after this.
            return false;
        }
    }
}

void veRequestSynch::stdoutRecord(const char* content, size_t length)
{
    // The record is dropped but reading goes on to the end record, which leaves the process ready
    // for another request.
    if (m_discarding)
        return;
    m_parser.feed(content, length);
    checkAnswer();
}

void veRequestSynch::checkAnswer()
{
    if (m_parser.error() == veFastCgiResponseParser::Error::None)
        return;
    VE_LOG(VE_LOG_ERROR, "%s %s", m_logPrefix.constData(), m_parser.errorText().constData());
    // This sets m_discarding, so no further record is parsed and the error is logged once.
    fail(0);
}

void veRequestSynch::processHeaderLine(const char* line, size_t length)
{
    // The parser reports what it finds through header and statusHeader below, just as it does for
    // a line of the stream.
    m_parser.processHeaderLine(line, length);
}

void veRequestSynch::statusLine(int status)
{
    m_data->setStatus(status);
}

void veRequestSynch::header(const QByteArray& name, const QByteArray& value)
{
    m_responseHandler.addHeader(*m_data, name, value);
}

void veRequestSynch::statusHeader(int status)
{
    // A 404 is passed to the response handler at once, while the headers are still arriving; other
    // statuses are only stored in the request data here.
    if (status == 404)
        m_responseHandler.setStatus(*m_data, 404);
    m_data->setStatus(status);
}

void veRequestSynch::headersComplete()
{
    m_responseHandler.headersComplete(*m_data);
}

void veRequestSynch::body(const char* bytes, size_t length)
{
    if (m_discarding)
        return;
    // Set before the write and whatever its result: bytes may have left even if it fails, so
    // conclude must not set a status on the response any more.
    m_outputStarted = true;
    m_unflushed = true;
    const bool written = m_responseHandler.sendResponse(m_data->nativeRequest(), bytes, length);
    if (!written)
        VE_LOG(VE_LOG_ERROR, "Failed to send response for \"%s\". Code %d.", m_data->scriptPath().constData(), errno);
    checkClientWrite(written);
}

void veRequestSynch::startDrainGrace()
{
    m_draining = true;
    // The callers have set m_discarding by now, so body and flush write nothing more to the client
    // and do not push this deadline further.
    m_drainDeadline = m_clock.tickMs() + DrainGraceMs;
}

void veRequestSynch::checkClientWrite(bool written)
{
    if (!written) {
        // A failed write is a failure of the request. A client found gone below is not: m_failure
        // stays unset, the outcome is Served and the connection can be kept.
        fail(0);
        startDrainGrace();
    } else if (m_responseHandler.clientHasGone(*m_data)) {
        // Nothing more reaches the client; the rest of the answer is read
        // and dropped so that the process stays usable.
        VE_LOG(VE_LOG_DEBUG, "%s The client has gone; the rest of the answer is dropped.", m_logPrefix.constData());
        m_discarding = true;
        startDrainGrace();
    }
}
