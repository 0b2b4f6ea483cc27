#pragma once

// Test double of the load balancer, for the request tests and the relay
// fuzzer. Not thread-safe.

#include "veLoadBalancer.h"

#include <QByteArray>
#include <QList>

#include <deque>
#include <vector>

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
