#pragma once

#include "veBodySpool.h"
#include "veFastCgiRequestWriter.h"
#include "veFastCgiResponseParser.h"
#include "veLoadBalancer.h"
#include "veRequest.h"
#include "veRequestData.h"
#include "veResponseHandler.h"
#include "veClock.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// A request served on the thread that executes it: it takes a free
// connection of its MIME type's pool, sends the request to the PHP process
// as FastCGI records (veFastCgiRequestWriter), relays the answer
// (veFastCgiResponseParser) to the response handler and gives the
// connection back. Every failure on the way becomes one HTTP status (503
// for time-outs and for no free process, 500 for the rest) and a log line.
//
// Time limits come from two deadlines on the 32-bit millisecond tick fixed
// at creation: the connection deadline bounds the wait for a free process,
// the request deadline every read and write on the connection.
class veRequestSynch : public veRequest, private veFastCgiResponseSink
{
public:
    static constexpr int MaxOpenAttempts = 3;
    // Connections whose process has ended (nothing listens on its socket)
    // that a request passes over before it counts them as failed attempts:
    // nothing reached a process, and a restart of all PHP processes ends a
    // whole pool's at once.
    static constexpr int MaxEndedProcessesPassed = 32;
    // A body up to this size is read from the client before a PHP process
    // is taken, so that a slow client never holds one; a larger body is
    // streamed to the process as it arrives, unless its length is unknown:
    // then it is read whole, beyond this size into a spool file.
    static constexpr uint64_t BodyPrefetchLimit = 64 * 1024;
    // Once the client has gone or failed, the PHP process gets at least this
    // long to finish its answer, which is read and dropped: a healthy
    // process is kept instead of being killed for the client's fault.
    static constexpr unsigned int DrainGraceMs = 2000;

    // Takes ownership of `data`; the load balancer, the response handler and
    // the clock must outlive the request.
    veRequestSynch(std::unique_ptr<veRequestData> data, veLoadBalancer& loadBalancer,
                   veResponseHandler& responseHandler, uint32_t requestDeadline, uint32_t connectionDeadline,
                   const QByteArray& mimeType, const veClock& clock = veSystemClock::shared());
    ~veRequestSynch() override;

    int execute() override;
    veRequestData& requestData() override { return *m_data; }

    const QByteArray& mimeType() const { return m_mimeType; }
    uint32_t requestDeadline() const { return m_requestDeadline; }
    uint32_t connectionDeadline() const { return m_connectionDeadline; }
    veResponseHandler& responseHandler() const { return m_responseHandler; }
    veRequestOutcome outcome() const { return m_outcome; }

    // How a body of unknown length is taken (veRequestData::
    // isBodyLengthUnknown); without it, such a body is refused beyond the
    // prefetch limit. The spool must outlive the request.
    void setBodySpooling(const veBodySpooling& spooling) { m_spooling = spooling; }

    // Reads records up to END_REQUEST: STDOUT becomes status, headers and
    // body for the response handler, STDERR goes to the log. Fails on a
    // short read or an unknown record type. A header block over its limits
    // or a body the client could not be sent fails the request, but the
    // rest of the answer is still read (and dropped), so that the process
    // can serve the next request.
    bool readResponse(veProcessConnection& connection);
    // One response header line without its line end.
    void processHeaderLine(const char* line, size_t length);

    // Whether the last readResponse saw the END_REQUEST record.
    bool endRequestReceived() const { return m_endRequestReceived; }

protected:
    // The flow of `execute` between its request-in-process and
    // request-ended statistics messages.
    int serve();

private:
    // The client's body on its way to the process.
    struct Body
    {
        // As the web server announced it (CONTENT_LENGTH).
        uint64_t length = 0;
        // Read whole before a process was taken, into `bytes` or `file`.
        bool atHand = false;
        QByteArray bytes;
        std::unique_ptr<veBodySpoolFile> file;
        // Taken from the client while the request was being sent.
        uint64_t streamed = 0;
        // Body bytes sent in STDIN records.
        uint64_t sent = 0;
    };

    // The first failure of the request, which it is answered with.
    struct Failure
    {
        bool set = false;
        // 0: a server error, answered with the script's own error status if
        // it sent one, else 500.
        int status = 0;
        // Logged as "Request for <script>: <message>" when the failure is
        // the request's answer; `cause` (the connection's own account) is
        // logged before it.
        QByteArray message;
        QByteArray cause;
    };

    int runFlow();
    // "System Busy" under 503: no pool serves the MIME type.
    int answerSystemBusy();
    // Sends the request on an open connection and relays the answer.
    void serveOn(veProcessConnection& connection);
    // A kept connection whose process ended (or closed it) just before the
    // request went out: not one byte reached the process and the body is
    // still at hand, so another process may serve the request.
    bool mayTryAnotherProcess(const veProcessConnection& connection) const;
    // Ends the use of an opened connection and gives it back.
    int finishOn(const veConnectionRef& connection, bool served);
    // The request's one status, and how the web server must finish it.
    int conclude();

    // The client's body when it is small enough to be read before a
    // process is taken; false when the client failed.
    bool prefetchBody();
    // The whole of a body of unknown length; false when the client failed
    // or the body is too large.
    bool spoolBody();
    // Moves the body read so far from memory into a spool file.
    bool startSpoolFile();
    // A body of unknown length over `limit` bytes is answered 413.
    void refuseLargeBody(const QByteArray& limitName, uint64_t limit);
    // Sends the spooled body as STDIN records.
    bool sendSpoolFile(veProcessConnection& connection);
    bool sendRequest(veProcessConnection& connection);
    std::vector<veFastCgiPair> requestPairs(std::vector<QByteArray>& storage) const;
    // Copies the client's body into STDIN records as it arrives.
    bool streamBody(veProcessConnection& connection);
    bool relayResponse(veProcessConnection& connection);
    // Throws as the connection's write does; counts the bytes sent either way.
    void writeAll(veProcessConnection& connection, const char* bytes, size_t length);

    // veFastCgiResponseSink: the parsed answer.
    void statusLine(int status) override;
    void header(const QByteArray& name, const QByteArray& value) override;
    void statusHeader(int status) override;
    void headersComplete() override;
    void body(const char* bytes, size_t length) override;
    void stdoutRecord(const char* content, size_t length);
    // A malformed answer fails the request; the rest of it is dropped.
    void checkAnswer();

    // The request fails with `status` (unless it failed already); what the
    // process still sends is read and dropped.
    void fail(int status, const QByteArray& message = QByteArray(), const QByteArray& cause = QByteArray());
    // The client failed while its body was read: it is answered `status`
    // and the PHP process, if it has the request already, finishes it.
    void clientFailed(veBodyRead read);
    // From now on PHP reads and writes get at least DrainGraceMs.
    void startDrainGrace();
    // After a write to the client: a failed one fails the request, a client
    // that went away ends the relaying; either way the rest of the PHP
    // answer is read within the drain grace and dropped.
    void checkClientWrite(bool written);
    void giveBack(const veConnectionRef& connection);
    // Ends the request's use of a connection it had opened.
    void finishWith(const veConnectionRef& connection);
    unsigned int remainingRequestMs() const;
    unsigned int remainingConnectionMs() const;
    uint16_t recordRequestId() const;
    // Logs "Request for <script>: <message>" at Error level.
    void logFailure(const char* message) const;
    void logFailure(const QByteArray& message) const { logFailure(message.constData()); }

    std::unique_ptr<veRequestData> m_data;
    veLoadBalancer& m_loadBalancer;
    veResponseHandler& m_responseHandler;
    QByteArray m_mimeType;
    uint32_t m_requestDeadline;
    uint32_t m_connectionDeadline;
    const veClock& m_clock;
    QByteArray m_logPrefix;
    veFastCgiResponseParser m_parser;

    Body m_body;
    veBodySpooling m_spooling;
    Failure m_failure;
    veRequestOutcome m_outcome = veRequestOutcome::FailedBeforeOutput;
    // Set once body bytes went to the client.
    bool m_outputStarted = false;
    // Body bytes were handed on since the last flush.
    bool m_unflushed = false;
    // The PHP answer is read but no longer passed on.
    bool m_discarding = false;
    // The deadline of PHP reads and writes once draining has begun.
    bool m_draining = false;
    uint32_t m_drainDeadline = 0;
    // Kept connections found closed by their processes, each followed by
    // another process (all of a pool's may be closed at once, as by a
    // restart); bounded by MaxOpenAttempts.
    int m_closedKeptConnections = 0;
    // Connections found with nothing listening, passed over so far.
    int m_endedProcessesPassed = 0;

    // What the attempt on the current connection did.
    // Bytes of the request that reached the connection.
    uint64_t m_requestBytesOut = 0;
    // The connection failed with an I/O error (not a time-out).
    bool m_connectionBroke = false;
    bool m_endRequestReceived = false;
};
