#pragma once

#include "veProcessControl.h"
#include "veTemplateState.h"

#include <QByteArray>
#include <QList>

#include <functional>
#include <mutex>

class vePHPProcess;
class veProcess;
class vePHPTemplate;
class veProcessConnection;

// Where a start begun with beginProcess stands.
enum class veStartState { Waiting, Ready, Failed };

// Starts PHP processes and controls them. One process-wide instance,
// installed by the platform before the pools start; only the launcher
// thread creates processes, while isRunning and exitCode may be asked from
// any thread.
class veProcessCreator : public veProcessControl
{
public:
    ~veProcessCreator() override = default;

    // createProcess, requestShutdown, isRunning and exitCode: see
    // veProcessControl.

    // Starts the child without waiting for it to answer; pollStart then
    // says, without blocking, whether it does. Ready also when it did not
    // answer within the readiness limit (as createProcess, it is used
    // anyway); Failed when it ended or could not be asked, and then it has
    // been collected. abandonStart ends a start still waiting and collects
    // the child. By default the start waits in createProcess.
    virtual bool beginProcess(vePHPProcess* process, veProcessConnection* connection)
    {
        return createProcess(process, connection);
    }
    virtual veStartState pollStart(vePHPProcess*, veProcessConnection*) { return veStartState::Ready; }
    virtual void abandonStart(vePHPProcess*) {}
    // Waits at most `ms` for something that pollStart would see (an
    // answer, an end) to happen to one of the starts begun; false, at
    // once, when the creator cannot wait for that.
    virtual bool waitForStarts(int /*ms*/) { return false; }

    // Templates (warm starts). beginTemplate starts one as PHP processes
    // are started, with its control channel; pollTemplate then says,
    // without blocking, where it stands, and reads what it sent.
    // orderProcess begins a process's start from a ready template (then
    // pollStart as for beginProcess); false when the order could not be
    // given. forgetTemplate makes the starts still waiting for its answer
    // fail; endTemplate ends it and collects it. A creator without
    // templates starts none.
    virtual bool beginTemplate(vePHPTemplate*) { return false; }
    virtual veTemplateState pollTemplate(vePHPTemplate* tmpl);
    virtual bool orderProcess(vePHPTemplate*, vePHPProcess*, veProcessConnection*) { return false; }
    virtual void forgetTemplate(vePHPTemplate*) {}
    virtual void endTemplate(vePHPTemplate*) {}

    // Ends the child at once and collects its status.
    virtual void terminate(vePHPProcess* process) = 0;

    // The processes a PHP process's scripts forked end with it: once it has
    // ended (endProcessGroup, called as soon as its end was seen) or been
    // asked to end (which requestShutdown does itself),
    // the rest of its process group is asked to end, and killed after a
    // grace period. endOverdueProcessGroups does the killing and is
    // to be called often; finishProcessGroups, at the server's stop, waits
    // for the groups still ending at most the grace period and kills what is
    // left. By default nothing of this is done.
    virtual void endProcessGroup(vePHPProcess*) {}
    virtual void endOverdueProcessGroups() {}
    virtual void finishProcessGroups() {}

    // True when the executable path names a regular file. Otherwise logs the
    // path, once per path for the life of the server process.
    bool checkExecutable(veProcess* process);

    // The installed instance; aborts, saying so, when none is.
    static veProcessCreator& instance();
    // Takes ownership; an instance installed before stays and `creator` is
    // destroyed.
    static void install(veProcessCreator* creator);
    static void destroyInstance();

private:
    std::mutex m_reportedLock;
    QList<QByteArray> m_reportedPaths;
};
