#pragma once

// Test double of a PHP process's connection, for the request, pool and
// statistics tests and the relay fuzzer. Not thread-safe.

#include "veProcessConnection.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>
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

    // Serves `input`. A read cut short by the end of `input` throws as
    // `endOfInput` says, and as a peer that closed its end when that says
    // ReturnFalse.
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
