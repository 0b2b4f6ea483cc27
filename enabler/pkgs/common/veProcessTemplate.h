#pragma once

#include "veProcess.h"

#include <chrono>
#include <cstdint>
#include <unordered_map>

// A pool's template: a PHP process that has completed the engine's whole
// start-up and, instead of serving, forks a new PHP process for each order
// it gets on its control channel (a socketpair; the template holds the
// other end as an inherited descriptor). It answers no request. Its own
// listening socket, on which php-cgi insists, only tells a PHP that does not
// run the template's half (it answers the FastCGI probe there like any
// PHP process) from one that does (it says hello on the channel).
//
// Owned by the launcher, one per pool, and used on the launcher's thread
// only; the launcher destroys it on that thread once it has ended, or when
// the launcher stops. Destroying it closes the channel, which ends a
// template still running.
class vePHPTemplate : public veProcess
{
public:
    vePHPTemplate(const QByteArray& executablePath, const veEnvironmentList* environment,
                  const QByteArray& workingDirectory, bool impersonation, veConnectionRef connection);
    ~vePHPTemplate() override;

    // The template's own listening socket.
    const veConnectionRef& connection() const { return m_connection; }

    // The enabler's end of the control channel, -1 when none; owned.
    int channel() const { return m_channel; }
    void setChannel(int fd);
    // The template's end, until it has been started with it; owned.
    int templateEnd() const { return m_templateEnd; }
    void setTemplateEnd(int fd);

    bool saidHello() const { return m_saidHello; }
    void setSaidHello() { m_saidHello = true; }
    bool channelClosed() const { return m_channelClosed; }
    void setChannelClosed() { m_channelClosed = true; }

    uint32_t nextSequence() { return ++m_sequence; }
    // Answers to orders that arrived before their start asked for them.
    void storeAnswer(uint32_t sequence, int32_t value) { m_answers[sequence] = value; }
    bool takeAnswer(uint32_t sequence, int32_t& value);

    // When a template that has not said hello is given up.
    std::chrono::steady_clock::time_point deadline() const { return m_deadline; }
    void setDeadline(std::chrono::steady_clock::time_point deadline) { m_deadline = deadline; }

    // The readiness probe on the template's own socket, -1 when none is
    // under way; owned.
    int probe() const { return m_probe; }
    void setProbe(int fd);

private:
    const veConnectionRef m_connection;
    int m_channel = -1;
    int m_templateEnd = -1;
    int m_probe = -1;
    bool m_saidHello = false;
    bool m_channelClosed = false;
    uint32_t m_sequence = 0;
    std::chrono::steady_clock::time_point m_deadline;
    std::unordered_map<uint32_t, int32_t> m_answers;
};
