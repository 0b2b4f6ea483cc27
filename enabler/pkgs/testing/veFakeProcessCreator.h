#pragma once

// Test double: a process creator that starts nothing. Every "process" gets
// a made-up pid and no handle, and is always running; what the launcher
// asked for is counted. With `offersTemplates` it also pretends to run
// templates, whose state the test sets, and forks from them when ready.
// Counters may be read from any thread.

#include "veProcess.h"
#include "veProcessCreator.h"
#include "veProcessTemplate.h"

#include <atomic>
#include <functional>

class veFakeProcessCreator : public veProcessCreator
{
public:
    bool createProcess(vePHPProcess* process, veProcessConnection*, const std::function<bool()>&) override
    {
        ++created;
        process->setPid(m_nextPid++);
        return true;
    }

    bool beginTemplate(vePHPTemplate* tmpl) override
    {
        if (!offersTemplates)
            return false;
        ++templatesBegun;
        tmpl->setPid(m_nextPid++);
        return true;
    }
    veTemplateState pollTemplate(vePHPTemplate* tmpl) override
    {
        return offersTemplates ? templateState.load() : veProcessCreator::pollTemplate(tmpl);
    }
    bool orderProcess(vePHPTemplate*, vePHPProcess* process, veProcessConnection*) override
    {
        if (!offersTemplates)
            return false;
        ++forked;
        process->setPid(m_nextPid++);
        return true;
    }
    void endTemplate(vePHPTemplate*) override
    {
        if (offersTemplates)
            ++templatesEnded;
    }

    bool signalShutdown(vePHPProcess*) override { return true; }
    bool requestShutdown(vePHPProcess*) override
    {
        ++shutdownRequests;
        return true;
    }
    bool isRunning(vePHPProcess*) override { return true; }
    void terminate(vePHPProcess*) override {}
    int exitCode(vePHPProcess*) override { return 0; }

    // Set before the launcher starts.
    bool offersTemplates = false;
    std::atomic<veTemplateState> templateState{veTemplateState::Starting};

    std::atomic<int> created{0};
    std::atomic<int> forked{0};
    std::atomic<int> templatesBegun{0};
    std::atomic<int> templatesEnded{0};
    std::atomic<int> shutdownRequests{0};

private:
    std::atomic<int> m_nextPid{100000};
};
