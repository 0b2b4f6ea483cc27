#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <memory>

// Where a request keeps a body it must read whole before sending it on and
// that is too large for memory: a file that nobody else can open and that
// disappears with the request.
class veBodySpoolFile
{
public:
    virtual ~veBodySpoolFile() = default;

    // Appends all `length` bytes; false, with errorText() set, on failure.
    virtual bool append(const char* bytes, size_t length) = 0;
    // Reads exactly `length` bytes from `offset`; false on failure.
    virtual bool read(uint64_t offset, char* buffer, size_t length) = 0;
    virtual QByteArray errorText() const = 0;
};

// Makes spool files. Any number of request threads may use one at once.
class veBodySpool
{
public:
    virtual ~veBodySpool() = default;

    // A new empty file; null, with `error` set, when none can be made.
    virtual std::unique_ptr<veBodySpoolFile> create(QByteArray& error) const = 0;
};

// How a request takes a body of unknown length: up to `maxLength` bytes, in
// memory up to the request's prefetch limit and in a file of `spool` beyond
// it. Without a spool, a body beyond memory is refused like one beyond
// `maxLength`.
struct veBodySpooling
{
    uint64_t maxLength = 0;
    // What names the limit in the log line of a refused body.
    QByteArray limitName;
    const veBodySpool* spool = nullptr;
};
