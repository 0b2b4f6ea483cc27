#pragma once

#include "veLoadBalancer.h"
#include "veRequest.h"
#include "veRequestData.h"
#include "veResponseHandler.h"
#include "veTickClock.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <memory>

// A request served on the thread that executes it: it takes a free
// connection of its MIME type's pool, sends the request to the PHP process
// as FastCGI records, relays the answer to the response handler and gives
// the connection back. Every failure on the way becomes an HTTP status
// (503 for time-outs and for no free process, 500 for the rest) and a log
// line.
//
// Time limits come from two deadlines on the 32-bit millisecond tick fixed
// at creation: the connection deadline bounds the wait for a free process,
// the request deadline every read and write on the connection.
class veRequestSynch : public veRequest
{
public:
    static constexpr int MaxOpenAttempts = 3;
    // A body up to this size is read from the client before a PHP process
    // is taken, so that a slow client never holds one; a larger body is
    // streamed to the process as it arrives.
    static constexpr uint64_t BodyPrefetchLimit = 64 * 1024;
    // Limits of the response header block a script may send.
    static constexpr size_t MaxHeaderLineLength = 8192;
    static constexpr size_t MaxHeaderBlockLength = 64 * 1024;
    // Once the client has gone or failed, the PHP process gets at least this
    // long to finish its answer, which is read and dropped: a healthy
    // process is kept instead of being killed for the client's fault.
    static constexpr unsigned int DrainGraceMs = 2000;

    // Takes ownership of `data`; the load balancer, the response handler and
    // the clock must outlive the request.
    veRequestSynch(std::unique_ptr<veRequestData> data, veLoadBalancer& loadBalancer,
                   veResponseHandler& responseHandler, uint32_t requestDeadline, uint32_t connectionDeadline,
                   const QByteArray& mimeType, const veTickClock& clock = veTickClock::system());
    ~veRequestSynch() override;

    int execute() override;
    veRequestData& requestData() override { return *m_data; }

    const QByteArray& mimeType() const { return m_mimeType; }
    uint32_t requestDeadline() const { return m_requestDeadline; }
    uint32_t connectionDeadline() const { return m_connectionDeadline; }
    veResponseHandler& responseHandler() const { return m_responseHandler; }
    veRequestOutcome outcome() const { return m_outcome; }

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
    int runFlow();
    // The client's body when it is small enough to be read before a
    // process is taken; false (with the status set) when the client failed.
    bool prefetchBody();
    bool sendRequest(veProcessConnection& connection);
    // BEGIN_REQUEST, the PARAMS records and the empty PARAMS record; false,
    // with nothing appended, when one variable does not fit into a record.
    bool appendHead(QByteArray& out);
    // The body as STDIN records, without the empty closing record.
    static void appendStdin(QByteArray& out, const char* bytes, size_t length, uint16_t requestId);
    // Copies the client's body into STDIN records as it arrives.
    bool streamBody(veProcessConnection& connection, uint64_t length);
    bool relayResponse(veProcessConnection& connection);
    bool writeAll(veProcessConnection& connection, const char* bytes, size_t length);
    bool processStdout(const char* content, size_t length);
    bool sendToClient(const char* bytes, size_t length);
    // The request fails with `status` (unless an error status is set
    // already), but the rest of the PHP answer is still read and dropped.
    void failAndDrain(int status);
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

    std::unique_ptr<veRequestData> m_data;
    veLoadBalancer& m_loadBalancer;
    veResponseHandler& m_responseHandler;
    QByteArray m_mimeType;
    uint32_t m_requestDeadline;
    uint32_t m_connectionDeadline;
    const veTickClock& m_clock;
    QByteArray m_logPrefix;

    uint64_t m_bodyLength = 0;
    uint64_t m_bodySent = 0;
    bool m_bodyPrefetched = false;
    QByteArray m_body;
    // Set once body bytes went to the client.
    bool m_outputStarted = false;
    // Body bytes were handed on since the last flush.
    bool m_unflushed = false;
    // Non-zero once the request failed while the PHP answer is still read.
    int m_failureStatus = 0;
    // The PHP answer is read but no longer passed on.
    bool m_discarding = false;
    // The connection failed with an I/O error (not a time-out).
    bool m_connectionBroke = false;
    // Bytes of the request that reached the process's connection.
    uint64_t m_requestBytesOut = 0;
    // The deadline of PHP reads and writes once draining has begun.
    bool m_draining = false;
    uint32_t m_drainDeadline = 0;
    veRequestOutcome m_outcome = veRequestOutcome::FailedBeforeOutput;

    // Relay state of one readResponse.
    bool m_headersComplete = false;
    bool m_endRequestReceived = false;
    QByteArray m_pendingLine;
    size_t m_headerBytes = 0;
};
