#pragma once

#include "veClock.h"

#include <QByteArray>
#include <QDateTime>

#include <cstdint>
#include <vector>

class veProcessConnection;

// Serves the enabler's side of PHP processes' channels, on the thread that
// watches the processes: takes in the figures page each process shares,
// asks a process for its PHP stack once a request of it has run for its
// pool's slowlogTimeout, and writes the slow log's entry when the answer
// comes (or when it does not come in time, saying so). Nothing here waits:
// every read and write is non-blocking.
class veProcessChannelWatcher
{
public:
    // `clock` (borrowed): its monotonic reading is compared with the request
    // marks, which the requests take from the same clock; its wall clock
    // dates the slow log's entries.
    explicit veProcessChannelWatcher(const veClock& clock = veSystemClock::shared());

    // Takes in everything the process has sent. False when its end is
    // closed (the enabler's end is then closed too) or there is none.
    bool receive(veProcessConnection& connection, int pid);
    // Asks about a request that has run too long; writes the entry of an
    // ask left unanswered for too long.
    void check(veProcessConnection& connection, int pid);
    // The process has ended: an ask it left unanswered gets its entry now.
    void processEnded(veProcessConnection& connection, int pid);

private:
    void handleMessage(veProcessConnection& connection, int pid, size_t length, std::vector<int>& fds);
    void writeEntry(veProcessConnection& connection, const QByteArray& stack, const QByteArray& noStackReason);

    const veClock& m_clock;
    std::vector<char> m_buffer;
};
