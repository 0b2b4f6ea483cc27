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
    static constexpr size_t ParamsBufferSize =
        8 + 65535 + 7; // header, the largest content, the largest padding
    static constexpr size_t ReceiveBufferSize = 65535 + 255;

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

    // The FastCGI steps of the request, each writing or reading `connection`
    // with the remaining request time. A false result, or a connection
    // exception, ends the request.

    // The begin-request record.
    bool sendBeginRequest(veProcessConnection& connection);
    // The CGI variables as PARAMS records, split between records at pair
    // boundaries; `bodyLength` receives the request body's length from
    // CONTENT_LENGTH (0 without it). Fails, writing nothing, when one
    // variable does not fit into a record. The empty PARAMS record that
    // ends the stream is not part of this step.
    bool sendParams(veProcessConnection& connection, uint64_t& bodyLength);
    // The client's body as STDIN records, copied by the response handler
    // straight into the connection. The empty closing STDIN record is not
    // part of this step.
    bool sendBody(veProcessConnection& connection, uint64_t bodyLength);
    // Reads records up to END_REQUEST: STDOUT becomes status, headers and
    // body for the response handler, STDERR goes to the log. Fails on a
    // short read, an unknown record type or a body the client could not be
    // sent.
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
    bool sendRequest(veProcessConnection& connection);
    bool relayResponse(veProcessConnection& connection);
    bool writeAll(veProcessConnection& connection, const char* bytes, size_t length);
    bool writeEmptyRecord(veProcessConnection& connection, uint8_t type);
    bool processStdout(const char* content, size_t length);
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

    // Relay state of one readResponse.
    bool m_headersComplete = false;
    bool m_endRequestReceived = false;
    QByteArray m_pendingLine;
};
