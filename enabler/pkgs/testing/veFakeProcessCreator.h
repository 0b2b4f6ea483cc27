#pragma once

// Test double: a process creator that starts nothing. Every "process" gets
// a made-up pid and no handle, and is always running; what the launcher
// asked for is counted. With `offersTemplates` it also pretends to run
// templates, whose state the test sets, and forks from them when ready.
// Counters may be read from any thread, and waited for.

#include "veProcess.h"
#include "veProcessCreator.h"
#include "veProcessTemplate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class veFakeProcessCreator : public veProcessCreator
{
public:
    bool createProcess(vePHPProcess* process, veProcessConnection*, const std::function<bool()>&) override
    {
        process->setPid(m_nextPid++);
        counted(created);
        return true;
    }

    bool beginTemplate(vePHPTemplate* tmpl) override
    {
        if (!offersTemplates)
            return false;
        tmpl->setPid(m_nextPid++);
        counted(templatesBegun);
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
        process->setPid(m_nextPid++);
        counted(forked);
        return true;
    }
    void endTemplate(vePHPTemplate*) override
    {
        if (offersTemplates)
            counted(templatesEnded);
    }

    bool requestShutdown(vePHPProcess*) override
    {
        counted(shutdownRequests);
        return true;
    }
    bool isRunning(vePHPProcess*) override { return true; }
    void terminate(vePHPProcess*) override {}
    int exitCode(vePHPProcess*) override { return 0; }

    // Waits until `count`, one of the counters below, has reached `value`
    // (at most a minute).
    void awaitCount(const std::atomic<int>& count, int value)
    {
        std::unique_lock<std::mutex> lock(m_countLock);
        m_counted.wait_for(lock, std::chrono::minutes(1), [&] { return count.load() >= value; });
    }

    // Set before the launcher starts.
    bool offersTemplates = false;
    std::atomic<veTemplateState> templateState{veTemplateState::Starting};

    std::atomic<int> created{0};
    std::atomic<int> forked{0};
    std::atomic<int> templatesBegun{0};
    std::atomic<int> templatesEnded{0};
    std::atomic<int> shutdownRequests{0};

protected:
    // Adds one to `count` and wakes whoever waits for it.
    void counted(std::atomic<int>& count)
    {
        std::lock_guard<std::mutex> guard(m_countLock);
        ++count;
        m_counted.notify_all();
    }

private:
    std::atomic<int> m_nextPid{100000};
    std::mutex m_countLock;
    std::condition_variable m_counted;
};
