#pragma once

#include "VDebug.h"

#include <memory>
#include <mutex>

class VNamedEvent;

namespace vexoutils {

// True while a PHP process that saw the latest configuration change is
// alive: its mark can be opened, or exists but may not be opened. False when
// there is none, and when the named objects cannot be looked at (logged at
// DBG3 on `log`).
bool checkIfProcessWithOldConfExits(VDebug::StreamId log);

// The body of the thread that marks this process as one running with the
// old configuration once a script signals a configuration change. A process
// started while marked processes live waits until they are gone before it
// listens, so it never sees a change made before it started.
//
// run() runs on the background thread; signalChange() on the engine's.
class ConfigWatcherThread
{
public:
    // `shutdownEvent`: the web server's shutdown pipe, or -1.
    ConfigWatcherThread(int shutdownEvent, VDebug::StreamId log);
    ~ConfigWatcherThread();

    // Returns when the thread's work is over, or soon after `stop` turns
    // readable.
    void run(int stop);

    // Sets the change event and marks this process; logged as a failure
    // while the thread has not created the event yet.
    void signalChange();

private:
    void mark();

    int _shutdownEvent;
    VDebug::StreamId _log;
    std::mutex _lock;
    // Kept while the process lives. Declared first so that it is closed
    // last: a process that starts once the marks are gone must not find the
    // change event still set.
    std::unique_ptr<VNamedEvent> _oldConfMark;
    std::shared_ptr<VNamedEvent> _changeEvent;
};

} // namespace vexoutils
