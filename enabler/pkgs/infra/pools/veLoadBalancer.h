#pragma once

#include "veException.h"
#include "veProcessConnection.h"

#include <QByteArray>


// No pool serves the MIME type. Thrown by value.
class veInvalidMimeTypeException : public veException
{
};

// What a request sees of the pools: it takes a free connection of the pool
// that serves its MIME type and gives it back afterwards. Thread-safe.
class veLoadBalancer
{
public:
    static constexpr unsigned int WaitForever = 0xFFFFFFFFu;

    virtual ~veLoadBalancer() = default;

    // A connection to an idle process, or null when none became free within
    // timeoutMs. Throws veInvalidMimeTypeException.
    virtual veConnectionRef getFreeConnection(const QByteArray& mimeType, unsigned int timeoutMs) = 0;
    // Gives a connection back after its request. A connection marked bad is
    // sent to the launcher instead of the free queue. False for an unknown
    // MIME type.
    virtual bool returnConnection(const QByteArray& mimeType, const veConnectionRef& connection) = 0;
    // Offers a new free connection of a pool to a balancer.
    virtual void offerConnection(const QByteArray& mimeType, const veConnectionRef& connection) = 0;
};

// One pool's queue of free connections, first in, first out.
class veProcessConnectionPool
{
public:
    virtual ~veProcessConnectionPool() = default;

    virtual void putFreeConnection(const veConnectionRef& connection) = 0;
    // Waits at most timeoutMs behind the requests that came first;
    // veLoadBalancer::WaitForever waits without limit. Null on time-out or
    // once the queue is closed.
    virtual veConnectionRef getFreeConnection(unsigned int timeoutMs) = 0;
    // A free connection without waiting, or null.
    virtual veConnectionRef tryFreeConnection() = 0;
    // Requests waiting for a connection right now.
    virtual int waiterCount() = 0;
    // Shutting down: every waiting request, and every later one, gets none
    // at once.
    virtual void closeFreeConnections() = 0;
    virtual bool isClosed() = 0;
};
