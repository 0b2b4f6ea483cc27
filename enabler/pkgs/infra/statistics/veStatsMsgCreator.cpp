/*
 * Turns enabler, request and process events into message objects, stamping each with the time at
 * the moment of the call. A factory checks the enabled flag first and only then builds its stamp;
 * the process factories also fetch a serial. createProcessStarted gets a new one through
 * announce(), while the later process messages look theirs up with processSerial(), so the start
 * message has to be created first for the others to share its serial. The serial map and its
 * counter are touched only under m_lock, because callers may come from several threads.
 */
#include "veStatsMsgCreator.h"

#include "veStatsMsgEnablerEnded.h"
#include "veStatsMsgEnablerStarted.h"
#include "veStatsMsgNewRequest.h"
#include "veStatsMsgProcessEnded.h"
#include "veStatsMsgProcessReqEnded.h"
#include "veStatsMsgProcessReqStarted.h"
#include "veStatsMsgProcessStarted.h"
#include "veStatsMsgRequestEnded.h"
#include "veStatsMsgRequestInProcess.h"
#include "veStatsMsgRequestInQueue.h"

#include <mutex>

veStatsMsgCreator& veStatsMsgCreator::instance()
{
    // Never destroyed: messages may still be created while the process
    // exits.
    static veStatsMsgCreator* creator = new veStatsMsgCreator(std::make_shared<veSystemClock>());
    return *creator;
}

veStatsMsgCreator::veStatsMsgCreator(std::shared_ptr<const veClock> clock)
    : m_clock(std::move(clock))
{
}

veStatsStamp veStatsMsgCreator::stamp(bool withDateTime) const
{
    veStatsStamp result;
    result.monotonicMs = m_clock->monotonicMs();
    // Request events skip the wall clock altogether; their dateTime stays null, which readers can
    // test with isValid().
    if (withDateTime)
        result.dateTime = m_clock->wallNow();
    return result;
}

std::unique_ptr<veStatsMsgBase> veStatsMsgCreator::createEnablerStarted()
{
    if (!isEnabled())
        return nullptr;
    return std::make_unique<veStatsMsgEnablerStarted>(stamp(true));
}

std::unique_ptr<veStatsMsgBase> veStatsMsgCreator::createEnablerEnded()
{
    if (!isEnabled())
        return nullptr;
    return std::make_unique<veStatsMsgEnablerEnded>(stamp(true));
}

std::unique_ptr<veStatsMsgBase> veStatsMsgCreator::createNewRequest(int requestId)
{
    if (!isEnabled())
        return nullptr;
    return std::make_unique<veStatsMsgNewRequest>(stamp(false), requestId);
}

std::unique_ptr<veStatsMsgBase> veStatsMsgCreator::createRequestInQueue(int requestId)
{
    if (!isEnabled())
        return nullptr;
    return std::make_unique<veStatsMsgRequestInQueue>(stamp(false), requestId);
}

std::unique_ptr<veStatsMsgBase> veStatsMsgCreator::createRequestInProcess(int requestId)
{
    if (!isEnabled())
        return nullptr;
    return std::make_unique<veStatsMsgRequestInProcess>(stamp(false), requestId);
}

std::unique_ptr<veStatsMsgBase> veStatsMsgCreator::createRequestEnded(int requestId)
{
    if (!isEnabled())
        return nullptr;
    return std::make_unique<veStatsMsgRequestEnded>(stamp(false), requestId);
}

std::unique_ptr<veStatsMsgBase> veStatsMsgCreator::createProcessStarted(const veConnectionRef& connection, int pid)
{
    // Returning here also skips announce(), so a process that starts while statistics are off has
    // no serial later either: once they are switched on, its messages carry 0.
    if (!isEnabled())
        return nullptr;
    return std::make_unique<veStatsMsgProcessStarted>(stamp(true), announce(connection), pid);
}

std::unique_ptr<veStatsMsgBase> veStatsMsgCreator::createProcessEnded(const veConnectionRef& connection, int status,
                                                                      veStatsProcessEnd how)
{
    if (!isEnabled())
        return nullptr;
    // The lookup leaves the entry in place, so a message created after this one for the same
    // connection still finds the same serial.
    return std::make_unique<veStatsMsgProcessEnded>(stamp(true), processSerial(connection), status, how);
}

std::unique_ptr<veStatsMsgBase> veStatsMsgCreator::createProcessReqStarted(const veConnectionRef& connection)
{
    if (!isEnabled())
        return nullptr;
    return std::make_unique<veStatsMsgProcessReqStarted>(stamp(false), processSerial(connection));
}

std::unique_ptr<veStatsMsgBase> veStatsMsgCreator::createProcessReqEnded(const veConnectionRef& connection)
{
    if (!isEnabled())
        return nullptr;
    return std::make_unique<veStatsMsgProcessReqEnded>(stamp(false), processSerial(connection));
}

veStatsProcessSerial veStatsMsgCreator::processSerial(const veConnectionRef& connection)
{
    if (!connection)
        return 0;
    std::lock_guard<veCriticalSection> guard(m_lock);
    // std::owner_less<> compares weak and shared pointers directly, so the lookup needs no
    // temporary weak_ptr.
    auto found = m_serials.find(connection);
    return found == m_serials.end() ? 0 : found->second;
}

veStatsProcessSerial veStatsMsgCreator::announce(const veConnectionRef& connection)
{
    if (!connection)
        return 0;
    std::lock_guard<veCriticalSection> guard(m_lock);
    // Without this sweep the map would grow with each connection ever announced. Expired keys
    // still compare correctly, since their order depends on the control block and not on the
    // object; erase() returns the next valid iterator.
    for (auto it = m_serials.begin(); it != m_serials.end();) {
        if (it->first.expired())
            it = m_serials.erase(it);
        else
            ++it;
    }
    // Incremented before use, so the first serial is 1 and 0 stays free to mean unknown.
    const veStatsProcessSerial serial = ++m_lastSerial;
    m_serials[connection] = serial;
    return serial;
}
