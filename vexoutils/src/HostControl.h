#pragma once

#include "VDebug.h"

// How the extension's threads end the PHP process they run in. The
// engine's own thread is the only one that may run the engine, so ending
// gracefully means asking that thread.
namespace vexoutils {

class HostControl
{
public:
    virtual ~HostControl() = default;
    // Ends the process at once with exit status 0.
    virtual void exitNow() = 0;
    // Asks the host to finish its current request and end (SIGTERM to the
    // engine's thread: php-cgi then exits 0 after the request).
    virtual void askToEnd() = 0;
    // Makes the host end once its current request is over, without a
    // signal reaching a running request (none runs: askToEnd()).
    virtual void endAfterRequest() = 0;
    // The restarting process's end: the host's graceful-finish entry when
    // the executable has one, else endAfterRequest().
    virtual void endGracefully() = 0;
};

// The real host: the engine's thread is the calling thread of the
// constructor. `markEndAfterRequest` marks the process to end after its
// current request and answers whether the engine's thread is between
// requests (see TerminationSignal.h).
class UnixHostControl : public HostControl
{
public:
    UnixHostControl(VDebug::StreamId logStream, bool (*markEndAfterRequest)());
    void exitNow() override;
    void askToEnd() override;
    void endAfterRequest() override;
    void endGracefully() override;

private:
    VDebug::StreamId _logStream;
    bool (*_markEndAfterRequest)();
    int _pid;
    int _engineThread;
};

} // namespace vexoutils
