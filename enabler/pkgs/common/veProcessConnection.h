#pragma once

#include "veException.h"
#include "veProcessChannelEnd.h"

#include <QByteArray>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace veStatus {
struct ProcessSlot;
}
namespace veProcessChannel {
struct FiguresPage;
}

// A system handle: a file descriptor, -1 for none.
using veSystemHandle = int;
constexpr veSystemHandle veInvalidHandle = -1;

// Failures of a connection's I/O. They are thrown as pointers to objects
// allocated with new; the catcher deletes them. Their message, when they
// have one, says what the connection saw; the catcher decides whether that
// is worth an error line (a request that another process then serves is
// not).
class vePCWriteUnknownException : public veException
{
public:
    using veException::veException;
};
class vePCWriteUserTimeOutException : public veException
{
};
class vePCReadUnknownException : public veException
{
public:
    using veException::veException;
};
class vePCReadUserTimeOutException : public veException
{
};

// The enabler's end of the channel to one PHP process, for that process's
// whole life. `createBinding` makes the listening end that the process
// inherits; each request then opens (`connect`), writes, reads and closes
// (`disconnect`) the client end. One thread uses a connection at a time,
// except for the bad mark, which any thread may set and read.
class veProcessConnection
{
public:
    virtual ~veProcessConnection();


    virtual bool createBinding() = 0;
    // Writes all `length` bytes within timeoutMs; returns only once all are
    // written. Otherwise throws (by pointer) vePCWriteUnknownException or
    // vePCWriteUserTimeOutException, with `written` the bytes sent before.
    virtual void write(const char* bytes, size_t length, size_t& written, unsigned int timeoutMs) = 0;
    // Reads exactly `length` bytes within timeoutMs; returns only once all
    // have arrived. A peer that ends the stream first is an error: throws
    // (by pointer) vePCReadUnknownException or vePCReadUserTimeOutException.
    virtual void read(char* buffer, size_t length, unsigned int timeoutMs) = 0;
    // Reads what the process has sent: 1 to `capacity` bytes, waiting at
    // most timeoutMs for the first. Throws as read does; 0 only where a
    // connection reports failure without throwing.
    virtual size_t readSome(char* buffer, size_t capacity, unsigned int timeoutMs) = 0;
    // Reads what has arrived without waiting: 0 when nothing has. Throws
    // as read does when the process closed its end or on an error.
    virtual size_t readAvailable(char* buffer, size_t capacity) = 0;
    // Opens the client end. A client end still open from the last request
    // is kept when its process has not closed it (isReused then holds).
    // On failure, lastError() says why.
    virtual bool connect() = 0;
    const QByteArray& lastError() const { return m_lastError; }
    // Whether the last connect found nothing listening: the process has
    // closed its socket, so it has ended or is ending.
    bool nothingListens() const { return m_nothingListens; }
    // Whether the last connect kept the client end of an earlier request.
    bool isReused() const { return m_reused; }
    // Closes the client end; false when it was not open.
    virtual bool disconnect() = 0;
    virtual bool isConnected() = 0;
    // Marks the connection unusable for good: its pool hands it to the
    // launcher instead of a request.
    virtual void markBad() = 0;
    virtual bool isBad() = 0;

    virtual QByteArray name() const { return m_name; }
    virtual void setName(const QByteArray& name) { m_name = name; }
    virtual veSystemHandle handle() const { return m_handle; }
    virtual void setHandle(veSystemHandle handle) { m_handle = handle; }
    virtual veSystemHandle bindingHandle() const { return m_bindingHandle; }
    virtual void setBindingHandle(veSystemHandle handle) { m_bindingHandle = handle; }
    virtual bool isSecure() = 0;
    // Closes the enabler's copy of the binding once the process holds it.
    virtual void closeBindingHandle() {}

    // Requests that reached the process through this connection; counted
    // once per request that connected.
    int countRequest() { return ++m_requestsServed; }
    int requestsServed() const { return m_requestsServed.load(); }
    // How many requests the process serves before it ends by itself; 0 for
    // no limit. Set when the process is started.
    int requestLimit() const { return m_requestLimit.load(); }
    void setRequestLimit(int limit) { m_requestLimit = limit; }
    // Set once the process's successor has been ordered (with its last
    // request at the latest) or the process was asked to end: it no longer
    // counts toward its pool's maximum, so that its successor can start
    // while it serves its last requests.
    bool isLeavingPool() const { return m_leavingPool.load(); }
    void setLeavingPool() { m_leavingPool = true; }
    // Whether a request handed this connection at nowMs (a tick count) is
    // the time to order the process's successor: with its last request at
    // the latest, and earlier when the requests left, at the pace the
    // process has served them since its first one, end within leadMs, the
    // time a start takes. Called by the one thread that holds the
    // connection, once per request handed out.
    bool successorDueAt(uint32_t nowMs, uint32_t leadMs);
    // Whether the request counted last is the process's last one.
    bool isRetiring() const
    {
        const int limit = requestLimit();
        return limit > 0 && requestsServed() >= limit;
    }

    // The process's slot in the status table, null when it has none. The
    // connection owns the slot from adoptStatusSlot on and gives it back to
    // the table when it is destroyed, so that whoever holds the connection
    // may write to the slot. Adopted by the launcher before the connection
    // is shared with anyone; never changed afterwards.
    veStatus::ProcessSlot* statusSlot() const { return m_statusSlot; }
    void adoptStatusSlot(veStatus::ProcessSlot* slot);

    // The figures page the process shares over its channel, null until it
    // has (and for a process that has no channel). Published by the thread
    // that watches the channel; mapped until the connection is destroyed.
    const veProcessChannel::FiguresPage* figuresPage() const { return m_figuresPage.load(std::memory_order_acquire); }
    void setFiguresPage(const veProcessChannel::FiguresPage* page) { m_figuresPage.store(page, std::memory_order_release); }

    // The enabler's end of the process's channel, and the marks of its
    // requests for the thread that watches it.
    veProcessChannelEnd& channel() { return m_channel; }

protected:
    QByteArray m_name;
    veSystemHandle m_handle = veInvalidHandle;
    veSystemHandle m_bindingHandle = veInvalidHandle;
    std::atomic<int> m_requestsServed{0};
    std::atomic<int> m_requestLimit{0};
    bool m_reused = false;
    QByteArray m_lastError;
    bool m_nothingListens = false;
    std::atomic<bool> m_leavingPool{false};
    uint32_t m_firstHandOutMs = 0;
    bool m_handedOut = false;
    veStatus::ProcessSlot* m_statusSlot = nullptr;
    std::atomic<const veProcessChannel::FiguresPage*> m_figuresPage{nullptr};
    veProcessChannelEnd m_channel;
};

// A connection is shared by its process, its pool's free queue, the request
// that holds it and the launcher; it lives until the last of them lets go,
// on whichever thread that is.
using veConnectionRef = std::shared_ptr<veProcessConnection>;
