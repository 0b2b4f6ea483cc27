#pragma once

#include <QByteArray>
#include <QList>

#include <functional>
#include <mutex>

class vePHPProcess;
class veProcessConnection;

// Starts PHP processes and controls them. One process-wide instance,
// created on first use; only the launcher thread creates processes, while
// isRunning and exitCode may be asked from any thread.
class veProcessCreator
{
public:
    virtual ~veProcessCreator() = default;

    // Starts the child with the connection's binding as its standard input
    // and waits until it answers on the connection. `stopRequested`, when
    // given, is asked between waits; a true answer abandons the start.
    virtual bool createProcess(vePHPProcess* process, veProcessConnection* connection,
                               const std::function<bool()>& stopRequested = {}) = 0;
    // Asks the child to end; true when it was asked or had ended already.
    virtual bool signalShutdown(vePHPProcess* process) = 0;
    virtual bool requestShutdown(vePHPProcess* process) = 0;
    virtual bool isRunning(vePHPProcess* process) = 0;
    // Ends the child at once and collects its status.
    virtual void terminate(vePHPProcess* process) = 0;
    virtual int exitCode(vePHPProcess* process) = 0;

    // True when the executable path names a regular file. Otherwise logs the
    // path, once per path for the life of the server process.
    bool checkExecutable(vePHPProcess* process);

    static veProcessCreator& instance();
    static void destroyInstance();

private:
    std::mutex m_reportedLock;
    QList<QByteArray> m_reportedPaths;
};
