#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// Name/value pairs added to a child's environment, in order.
using veEnvironmentList = QList<QPair<QByteArray, QByteArray>>;

// How to start a process: the executable (started without arguments), the
// variables its pool adds to its environment, and its working directory;
// and, once it runs, its shutdown event: the write end of a pipe whose read
// end the child holds as fd 3, so that closing it tells the child to end.
class veProcessDescriptor
{
public:
    // `environment` is borrowed from the pool's settings and may be null (no
    // list); an empty working directory means the server's own.
    veProcessDescriptor(const QByteArray& executablePath, const veEnvironmentList* environment,
                        const QByteArray& workingDirectory, bool impersonation)
        : m_executablePath(executablePath), m_environment(environment), m_workingDirectory(workingDirectory),
          m_impersonation(impersonation)
    {
    }
    // Closes the shutdown event if still open.
    ~veProcessDescriptor();
    veProcessDescriptor(const veProcessDescriptor&) = delete;
    veProcessDescriptor& operator=(const veProcessDescriptor&) = delete;

    const QByteArray& executablePath() const { return m_executablePath; }
    const veEnvironmentList* environment() const { return m_environment; }
    const QByteArray& workingDirectory() const { return m_workingDirectory; }

    bool impersonation() const { return m_impersonation; }
    // The write end of the child's shutdown pipe, -1 when none; owned.
    int shutdownEvent() const { return m_shutdownEvent; }
    // Takes ownership of `handle`, closing the one held before.
    void setShutdownEvent(int handle);

private:
    QByteArray m_executablePath;
    const veEnvironmentList* m_environment;
    QByteArray m_workingDirectory;
    bool m_impersonation;
    int m_shutdownEvent = -1;
};
