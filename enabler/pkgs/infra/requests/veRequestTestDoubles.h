#pragma once

// Test doubles for driving requests without a PHP process or a web server:
// a scripted connection, a load balancer handing out given connections and a
// response handler that records what it is told; and for the pools, a
// factory of those connections and a way to wait for the launcher. Shared by
// the unit tests and the relay fuzzer.

#include "veBodySpool.h"
#include "veFastCgiRecord.h"
#include "veLoadBalancer.h"
#include "veManualClock.h"
#include "veProcessConnectionFactory.h"
#include "veProcessLauncher.h"
#include "veProcessLauncherRequest.h"
#include "veRequestDataApache.h"
#include "veResponseHandler.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

// A connection whose writes are collected and whose reads are served from a
// prepared byte stream.
class veFakeConnection : public veProcessConnection
{
public:
    enum class Failure { None, ReturnFalse, ThrowTimeOut, ThrowUnknown };

    explicit veFakeConnection(const QByteArray& name = "fake") { setName(name); }

    bool createBinding() override { return true; }

    void write(const char* bytes, size_t length, size_t& written, unsigned int timeoutMs) override
    {
        writeTimeouts.push_back(timeoutMs);
        const int call = writeCalls++;
        if (call == failWriteCall) {
            switch (writeFailure) {
            case Failure::None:
            case Failure::ReturnFalse: // a write has no such failure
                break;
            case Failure::ThrowTimeOut:
                written = std::min(length, writtenBeforeFailure);
                throw new vePCWriteUserTimeOutException();
            case Failure::ThrowUnknown:
                written = std::min(length, writtenBeforeFailure);
                throw new vePCWriteUnknownException();
            }
        }
        output.append(bytes, static_cast<qsizetype>(length));
        written = length;
    }

    // Serves `input`; a read that wants more than is left ends as
    // `endOfInput` says.
    // A read cut short by the end of `input` throws as `endOfInput` says,
    // and as a peer that closed its end when that says ReturnFalse.
    void read(char* buffer, size_t length, unsigned int timeoutMs) override
    {
        readTimeouts.push_back(timeoutMs);
        if (static_cast<size_t>(input.size()) - readPosition < length) {
            readPosition = static_cast<size_t>(input.size());
            failAtEnd();
            throw new vePCReadUnknownException("Connection read error");
        }
        if (length > 0)
            std::memcpy(buffer, input.constData() + readPosition, length);
        readPosition += length;
    }

    // Serves what arrived, in pieces of at most `chunk` bytes; when nothing
    // has, waiting lets the rest of `input` arrive. At its end fails as
    // `endOfInput` says.
    size_t readSome(char* buffer, size_t capacity, unsigned int timeoutMs) override
    {
        readTimeouts.push_back(timeoutMs);
        if (readPosition >= std::min(static_cast<size_t>(input.size()), arrivedUpTo))
            arrivedUpTo = static_cast<size_t>(-1);
        if (readPosition >= static_cast<size_t>(input.size())) {
            failAtEnd();
            return 0;
        }
        return serve(buffer, capacity, std::min(static_cast<size_t>(input.size()), arrivedUpTo));
    }

    // Serves what arrived: the input up to `arrivedUpTo`.
    size_t readAvailable(char* buffer, size_t capacity) override
    {
        const size_t arrived = std::min(static_cast<size_t>(input.size()), arrivedUpTo);
        return readPosition < arrived ? serve(buffer, capacity, arrived) : 0;
    }

    bool connect() override
    {
        ++connectCalls;
        if (m_connected && keptOpen) {
            m_reused = true;
            return true;
        }
        m_reused = false;
        m_connected = connectResult;
        m_nothingListens = !connectResult && refusedWhenClosed;
        return connectResult;
    }
    bool disconnect() override
    {
        ++disconnectCalls;
        const bool was = m_connected && disconnectResult;
        m_connected = false;
        return was;
    }
    bool isConnected() override { return m_connected; }
    void markBad() override { m_bad = true; }
    bool isBad() override { return m_bad; }
    bool isSecure() override { return false; }

    QByteArray input;
    size_t readPosition = 0;
    size_t chunk = static_cast<size_t>(-1);
    // Input up to `arrivedUpTo` counts as already sent by the process.
    size_t arrivedUpTo = static_cast<size_t>(-1);
    Failure endOfInput = Failure::ReturnFalse;
    QByteArray output;
    int writeCalls = 0;
    int failWriteCall = -1;
    // How much of the failing write went out before it failed.
    size_t writtenBeforeFailure = 0;
    Failure writeFailure = Failure::None;
    bool connectResult = true;
    // A failing connect finds nothing listening (the process has gone).
    bool refusedWhenClosed = false;
    // Whether a connection left open is still usable at the next connect.
    bool keptOpen = true;
    bool disconnectResult = true;
    int connectCalls = 0;
    int disconnectCalls = 0;
    std::vector<unsigned int> writeTimeouts;
    std::vector<unsigned int> readTimeouts;

private:
    // Throws as `endOfInput` says; returns for a failure without exception.
    void failAtEnd() const
    {
        if (endOfInput == Failure::ThrowTimeOut)
            throw new vePCReadUserTimeOutException();
        if (endOfInput == Failure::ThrowUnknown)
            throw new vePCReadUnknownException();
    }

    size_t serve(char* buffer, size_t capacity, size_t end)
    {
        const size_t length = std::min({capacity, end - readPosition, chunk});
        std::memcpy(buffer, input.constData() + readPosition, length);
        readPosition += length;
        return length;
    }

    bool m_connected = false;
    bool m_bad = false;
};

// Hands out the connections it was given, in order, then none.
class veFakeLoadBalancer : public veLoadBalancer
{
public:
    veConnectionRef getFreeConnection(const QByteArray& mimeType, unsigned int timeoutMs) override
    {
        requestedMimeTypes.append(mimeType);
        timeouts.push_back(timeoutMs);
        if (unknownMimeType)
            throw veInvalidMimeTypeException();
        if (free.empty())
            return nullptr;
        veConnectionRef connection = free.front();
        free.pop_front();
        return connection;
    }
    bool returnConnection(const QByteArray&, const veConnectionRef& connection) override
    {
        returned.push_back(connection);
        return true;
    }
    void offerConnection(const QByteArray&, const veConnectionRef&) override {}

    int calls() const { return static_cast<int>(timeouts.size()); }

    std::deque<veConnectionRef> free;
    bool unknownMimeType = false;
    QList<QByteArray> requestedMimeTypes;
    std::vector<unsigned int> timeouts;
    std::vector<veConnectionRef> returned;
};

// Records every call; the client's body comes from `clientBody`.
class veRecordingResponseHandler : public veResponseHandler
{
public:
    bool sendResponse(veNativeRequest, const char* bytes, size_t length) override
    {
        if (!sendResult)
            return false;
        if (headersCompleteCalls == 0)
            bodyBeforeHeaders = true;
        body.append(bytes, static_cast<qsizetype>(length));
        events.append("body " + QByteArray(bytes, static_cast<qsizetype>(length)));
        return true;
    }
    bool flushResponse(veRequestData&) override
    {
        events.append("flush");
        return flushResult;
    }
    bool addHeader(veRequestData&, const QByteArray& name, const QByteArray& value) override
    {
        headers.push_back({name, value});
        return true;
    }
    bool headersComplete(veRequestData&) override
    {
        ++headersCompleteCalls;
        return true;
    }
    // Serves `clientBody` in slices of at most `clientSlice` bytes, then ends
    // as `clientEnd` says.
    veBodyRead readRequestBody(veRequestData&, char* buffer, size_t capacity, unsigned int timeoutMs,
                               size_t& got) override
    {
        bodyTimeouts.push_back(timeoutMs);
        got = 0;
        const size_t left = static_cast<size_t>(clientBody.size()) - clientBodyPosition;
        if (left == 0)
            return clientEnd;
        got = std::min({capacity, left, clientSlice});
        std::memcpy(buffer, clientBody.constData() + clientBodyPosition, got);
        clientBodyPosition += got;
        events.append("read " + QByteArray::number(static_cast<qulonglong>(got)));
        return veBodyRead::Data;
    }
    bool requestFinished(veRequestData&) override
    {
        ++requestFinishedCalls;
        return true;
    }
    veNativeRequest setStatus(veRequestData& data, int status) override
    {
        statuses.push_back(status);
        events.append("status " + QByteArray::number(status));
        return data.nativeRequest();
    }
    void setOutcome(veRequestData&, veRequestOutcome value) override
    {
        outcomes.push_back(value);
    }
    bool clientHasGone(veRequestData&) override { return clientGone; }

    bool sendResult = true;
    bool flushResult = true;
    bool clientGone = false;
    QByteArray clientBody;
    size_t clientBodyPosition = 0;
    size_t clientSlice = 4096;
    veBodyRead clientEnd = veBodyRead::End;
    std::vector<unsigned int> bodyTimeouts;
    std::vector<veRequestOutcome> outcomes;

    std::vector<std::pair<QByteArray, QByteArray>> headers;
    int headersCompleteCalls = 0;
    QByteArray body;
    bool bodyBeforeHeaders = false;
    std::vector<int> statuses;
    QList<QByteArray> events;
    int requestFinishedCalls = 0;
};

// Spool files in memory; each keeps its bytes in `files` after the request
// dropped it.
class veFakeBodySpool : public veBodySpool
{
public:
    class File : public veBodySpoolFile
    {
    public:
        explicit File(std::shared_ptr<QByteArray> bytes) : m_bytes(std::move(bytes)) {}
        bool append(const char* bytes, size_t length) override
        {
            m_bytes->append(bytes, static_cast<qsizetype>(length));
            return true;
        }
        bool read(uint64_t offset, char* buffer, size_t length) override
        {
            if (offset + length > static_cast<uint64_t>(m_bytes->size()))
                return false;
            std::memcpy(buffer, m_bytes->constData() + offset, length);
            return true;
        }
        QByteArray errorText() const override { return "no error"; }

    private:
        std::shared_ptr<QByteArray> m_bytes;
    };

    std::unique_ptr<veBodySpoolFile> create(QByteArray& error) const override
    {
        if (refuse) {
            error = "cannot make a spool file in /nowhere: No such file or directory";
            return nullptr;
        }
        files.push_back(std::make_shared<QByteArray>());
        return std::make_unique<File>(files.back());
    }

    bool refuse = false;
    mutable std::vector<std::shared_ptr<QByteArray>> files;
};

// CGI variables in the form the web server passes them: "name=value"
// strings ending with a null entry.
class veTestEnvironment
{
public:
    veTestEnvironment() { m_pointers.push_back(nullptr); }
    explicit veTestEnvironment(const QList<QByteArray>& entries) : veTestEnvironment()
    {
        for (const QByteArray& entry : entries)
            add(entry);
    }
    void add(const QByteArray& entry)
    {
        m_strings.push_back(entry);
        m_pointers.clear();
        for (const QByteArray& text : m_strings)
            m_pointers.push_back(text.constData());
        m_pointers.push_back(nullptr);
    }
    const char* const* entries() const { return m_pointers.data(); }

private:
    std::deque<QByteArray> m_strings;
    std::vector<const char*> m_pointers;
};

// FastCGI records as a PHP process would send them.
inline QByteArray veTestRecord(uint8_t type, const QByteArray& content, uint8_t padding = 0, uint16_t requestId = 1)
{
    char header[veFastCgiRecord::HeaderLength];
    veFastCgiRecord::writeHeader(header, type, requestId, static_cast<uint16_t>(content.size()), padding);
    return QByteArray(header, sizeof header) + content + QByteArray(padding, '\0');
}

inline QByteArray veTestEndRequest()
{
    return veTestRecord(veFastCgiRecord::EndRequest, QByteArray(8, '\0'));
}

// Fake connections for the launcher, named "fake.1", "fake.2", ... in the
// order they are made. Thread-safe.
class veFakeConnectionFactory : public veProcessConnectionFactory
{
public:
    veConnectionRef create(bool, const QByteArray&, int) override
    {
        return std::make_shared<veFakeConnection>("fake." + QByteArray::number(++m_made));
    }

private:
    std::atomic<int> m_made{0};
};

// Returns once the launcher's running thread has gone through one whole
// turn of its loop after the call, its timed work included: what was posted
// to it before has been done.
inline void veAwaitLauncherTurn(veProcessLauncher& launcher)
{
    class Call : public veProcessLauncherRequest
    {
    public:
        explicit Call(std::promise<void>& done) : m_done(done) {}
        bool execute(veProcessLauncher*) override
        {
            m_done.set_value();
            return true;
        }

    private:
        std::promise<void>& m_done;
    };
    // The second call runs after the turn that ran the first.
    for (int call = 0; call < 2; ++call) {
        std::promise<void> done;
        launcher.post(new Call(done));
        done.get_future().wait();
    }
}

// Lets test failures show byte strings as text.
inline void PrintTo(const QByteArray& bytes, std::ostream* out)
{
    *out << '"' << bytes.toStdString() << '"';
}
