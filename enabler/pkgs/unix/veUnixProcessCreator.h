#pragma once

#include "veChildEnvironment.h"
#include "veProcessCreator.h"
#include "veUnixProcessGroups.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

// Starts PHP processes with vfork and exec.
//
// The child gets: fd 0 = the connection's listening socket, fd 1 =
// /dev/null, fd 2 = the server's standard error, fd 3 = the read end of its
// shutdown pipe, fd 4 = its end of the process's channel (named by
// _FCGI_PROCESS_CHANNEL_; the connection keeps the other end), and nothing
// else; an empty signal mask with default dispositions; its own process group; the environment of veChildEnvironment. It
// gets SIGTERM when the thread that created it ends, so the creating thread
// (the launcher) must live as long as its children are wanted. Its group is
// numbered by its pid; asking the child to end asks the rest of its group
// too (veUnixProcessGroups).
//
// The child is ready once it answers a FastCGI FCGI_GET_VALUES record on its
// socket; the wait runs in slices, watching for the child's end too. A start
// begun with beginProcess is asked the same question without waiting, each
// time pollStart is called.
//
// A template (vePHPTemplate) is started the same way, with its control
// channel as fd 4 named by _FCGI_TEMPLATE_CHANNEL_. A process ordered from
// it gets the same descriptors from the template's fork (its socket and
// shutdown pipe travel with the order), the template's environment (the
// pool's, built as above) and is a child of this process as well; its
// start is polled like any other once the template has answered its pid.
class veUnixProcessCreator : public veProcessCreator
{
public:
    static constexpr int DefaultReadinessAttempts = 200;
    static constexpr int DefaultReadinessSliceMs = 500;
    // How long the rest of an ending process's group has between SIGTERM
    // and SIGKILL: as long as a process asked to end has before it is
    // killed.
    static constexpr int ProcessGroupGraceMs = 5000;
    // How long endTemplate waits for a template to end before it kills it.
    static constexpr int TemplateEndWaitMs = 500;

    veUnixProcessCreator();

    bool createProcess(vePHPProcess* process, veProcessConnection* connection,
                       const std::function<bool()>& stopRequested = {}) override;
    bool beginProcess(vePHPProcess* process, veProcessConnection* connection) override;
    veStartState pollStart(vePHPProcess* process, veProcessConnection* connection) override;
    void abandonStart(vePHPProcess* process) override;
    bool waitForStarts(int ms) override;
    bool requestShutdown(vePHPProcess* process) override;
    bool isRunning(vePHPProcess* process) override;
    void terminate(vePHPProcess* process) override;
    int exitCode(vePHPProcess* process) override;
    void endProcessGroup(vePHPProcess* process) override;
    void endOverdueProcessGroups() override;
    void finishProcessGroups() override;

    bool beginTemplate(vePHPTemplate* tmpl) override;
    veTemplateState pollTemplate(vePHPTemplate* tmpl) override;
    bool orderProcess(vePHPTemplate* tmpl, vePHPProcess* process, veProcessConnection* connection) override;
    void forgetTemplate(vePHPTemplate* tmpl) override;
    void endTemplate(vePHPTemplate* tmpl) override;

    void setReadinessLimits(int attempts, int sliceMs);
    void setProcessGroupGrace(int milliseconds);

private:
    // Forks and execs the child; false (with the child collected) when it
    // could not be started.
    // `channelFd`: the child's fd 4, named by `channelVariable` in its
    // environment (a template's control channel, a PHP process's channel),
    // or -1.
    bool spawn(veProcess* process, veProcessConnection* connection, int channelFd, const char* channelVariable);

    // One look at a begun start, waiting at most waitMs for its answer or
    // its end.
    veStartState checkStart(vePHPProcess* process, veProcessConnection* connection, int waitMs);
    void killAndCollect(veProcess* process);
    // Reads what the template sent, without waiting.
    void readTemplate(vePHPTemplate* tmpl);
    // Takes a process the template forked: its pid, a pidfd on it, and the
    // check that it is a child of this process. False when it is not.
    bool adoptForked(vePHPProcess* process, int pid);
    std::chrono::steady_clock::duration readinessLimit() const;

    // Starts begun and not yet answered: the probe connection, -1 before
    // it is sent, and when to stop waiting.
    struct Start {
        int probe;
        std::chrono::steady_clock::time_point deadline;
        // A start ordered from a template, until the template answered.
        vePHPTemplate* from = nullptr;
        uint32_t sequence = 0;
        bool templateGone = false;
    };
    std::mutex m_startsLock;
    std::unordered_map<vePHPProcess*, Start> m_starts;

    veUnixProcessGroups m_groups{std::chrono::milliseconds(ProcessGroupGraceMs)};
    veChildEnvironment m_environment;
    int m_readinessAttempts = DefaultReadinessAttempts;
    int m_readinessSliceMs = DefaultReadinessSliceMs;
};
