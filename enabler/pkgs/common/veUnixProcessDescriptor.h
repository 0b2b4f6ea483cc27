#pragma once

#include "veProcessDescriptor.h"

// The descriptor of a process started with fork and exec. Its shutdown
// event is the write end of a pipe whose read end the child holds as fd 3:
// closing it tells the child to end.
class veUnixProcessDescriptor : public veProcessDescriptor
{
public:
    veUnixProcessDescriptor(const QByteArray& executablePath, const veEnvironmentList* environment,
                            const QByteArray& workingDirectory, bool impersonation)
        : veProcessDescriptor(executablePath, environment, workingDirectory), m_impersonation(impersonation)
    {
    }
    // Closes the shutdown event if still open.
    ~veUnixProcessDescriptor() override;

    bool impersonation() const override { return m_impersonation; }
    int shutdownEvent() const override { return m_shutdownEvent; }
    // Takes ownership of `handle`, closing the one held before.
    void setShutdownEvent(int handle) override;

private:
    bool m_impersonation;
    int m_shutdownEvent = -1;
};
