#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// Name/value pairs added to a child's environment, in order.
using veEnvironmentList = QList<QPair<QByteArray, QByteArray>>;

// How to start a process: the executable (started without arguments), the
// variables its pool adds to its environment, and its working directory.
class veProcessDescriptor
{
public:
    // `environment` is borrowed from the pool's settings and may be null (no
    // list); an empty working directory means the server's own.
    veProcessDescriptor(const QByteArray& executablePath, const veEnvironmentList* environment,
                        const QByteArray& workingDirectory)
        : m_executablePath(executablePath), m_environment(environment), m_workingDirectory(workingDirectory)
    {
    }
    virtual ~veProcessDescriptor() = default;
    veProcessDescriptor(const veProcessDescriptor&) = delete;
    veProcessDescriptor& operator=(const veProcessDescriptor&) = delete;

    const QByteArray& executablePath() const { return m_executablePath; }
    const veEnvironmentList* environment() const { return m_environment; }
    const QByteArray& workingDirectory() const { return m_workingDirectory; }

    virtual bool impersonation() const = 0;
    // The write end of the child's shutdown pipe, -1 when none; owned.
    virtual int shutdownEvent() const = 0;
    virtual void setShutdownEvent(int handle) = 0;

private:
    QByteArray m_executablePath;
    const veEnvironmentList* m_environment;
    QByteArray m_workingDirectory;
};
