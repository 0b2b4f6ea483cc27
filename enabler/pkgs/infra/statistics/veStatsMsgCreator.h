#pragma once

#include "veProcessConnection.h"
#include "veClock.h"
#include "veStatsStamp.h"
#include "veStatsMsgBase.h"

#include "veCriticalSection.h"

#include <atomic>
#include <map>
#include <memory>

// Creates the statistics messages, stamped with the current time. While
// statistics are off (the initial state) every factory returns null and
// allocates nothing, so callers post unconditionally:
//
//   veStatisticsService::instance().post(
//       veStatsMsgCreator::instance().createRequestEnded(requestId));
//
// PHP processes are told apart by a serial number that the creator hands
// out when a process is announced (createProcessStarted) and that stays
// attached to its connection object while anyone holds that connection;
// the later process messages carry that serial. A connection that was never
// announced gets serial 0, which the collector reports as unknown.
//
// Thread-safe.
class veStatsMsgCreator
{
public:
    // The creator of this process, on the system clock; created on first use.
    static veStatsMsgCreator& instance();

    explicit veStatsMsgCreator(std::shared_ptr<const veClock> clock);

    void setEnabled(bool enabled) { m_enabled.store(enabled); }
    bool isEnabled() const { return m_enabled.load(); }

    // The current time; with withDateTime the wall-clock date and time too.
    veStatsStamp stamp(bool withDateTime) const;

    std::unique_ptr<veStatsMsgBase> createEnablerStarted();
    std::unique_ptr<veStatsMsgBase> createEnablerEnded();

    std::unique_ptr<veStatsMsgBase> createNewRequest(int requestId);
    std::unique_ptr<veStatsMsgBase> createRequestInQueue(int requestId);
    std::unique_ptr<veStatsMsgBase> createRequestInProcess(int requestId);
    std::unique_ptr<veStatsMsgBase> createRequestEnded(int requestId);

    // A new process is ready on `connection`; gives the connection a new
    // serial, even if it was announced before.
    std::unique_ptr<veStatsMsgBase> createProcessStarted(const veConnectionRef& connection, int pid);
    // The process of `connection` ended. At shutdown the pools maintainer
    // posts (connection, 0, AskedToEnd); when the monitor sees a process
    // exit that nobody asked for, the launcher posts (connection, exit
    // status, ExitedByItself).
    std::unique_ptr<veStatsMsgBase> createProcessEnded(const veConnectionRef& connection, int status,
                                                       veStatsProcessEnd how);
    // A request connected to the process of `connection`.
    std::unique_ptr<veStatsMsgBase> createProcessReqStarted(const veConnectionRef& connection);
    // The request finished with the process of `connection`.
    std::unique_ptr<veStatsMsgBase> createProcessReqEnded(const veConnectionRef& connection);

    // The serial of the connection's process; 0 if it was never announced.
    veStatsProcessSerial processSerial(const veConnectionRef& connection);

private:
    using Registry = std::map<std::weak_ptr<veProcessConnection>, veStatsProcessSerial,
                              std::owner_less<>>;

    veStatsProcessSerial announce(const veConnectionRef& connection);

    std::shared_ptr<const veClock> m_clock;
    std::atomic<bool> m_enabled{false};
    veCriticalSection m_lock;
    // Keyed by the connection's ownership, not its address: an entry keeps
    // the control block alive, so a new connection can never alias an old
    // one. Entries of destroyed connections are dropped at the next
    // announcement.
    Registry m_serials;
    veStatsProcessSerial m_lastSerial = 0;
};
