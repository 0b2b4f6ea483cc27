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
    // The restarting process's end: the host's graceful-finish entry when
    // the executable has one, else askToEnd().
    virtual void endGracefully() = 0;
};

// The real host: the engine's thread is the calling thread of the
// constructor.
class UnixHostControl : public HostControl
{
public:
    explicit UnixHostControl(VDebug::StreamId logStream);
    void exitNow() override;
    void askToEnd() override;
    void endGracefully() override;

private:
    VDebug::StreamId _logStream;
    int _pid;
    int _engineThread;
};

} // namespace vexoutils
