#pragma once

#include "veLoadBalancer.h"

class veConfig;
class vePHPProcessPool;

// Owns the process pools of one server process, builds them from the
// configuration and serves as the load balancer of its requests.
class vePHPProcessPoolsMaintainer : public veLoadBalancer
{
public:
    // Builds the pools and asks for their initial processes; returns before
    // the processes are up. The configuration must outlive the pools.
    virtual bool start(const veConfig& config) = 0;
    // Exact match; null when no pool serves the type.
    virtual vePHPProcessPool* findPool(const QByteArray& mimeType) = 0;
    // Wakes every request waiting for a process with none; later requests
    // get none at once. Safe while requests are being served.
    virtual void closePools() = 0;
    // Stops the launcher and the watchdog, asks every process to end and
    // forgets them. No request may be served any more.
    virtual void stop() = 0;
    // The balancer requests use: the override when one was set, else the
    // maintainer itself.
    virtual veLoadBalancer* loadBalancer() = 0;
    virtual void setLoadBalancer(veLoadBalancer* balancer) = 0;
};
