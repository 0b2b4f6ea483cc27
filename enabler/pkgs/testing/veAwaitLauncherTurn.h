#pragma once

// Lets a test wait for the launcher's thread instead of sleeping.

#include "veProcessLauncher.h"
#include "veProcessLauncherRequest.h"

#include <future>

// Returns once the launcher's running thread has gone through one whole
// turn of its loop after the call, its timed work included: what was posted
// to it before has been done.
inline void veAwaitLauncherTurn(veProcessLauncher& launcher)
{
    class Call : public veProcessLauncherRequest
    {
    public:
        explicit Call(std::promise<void>& done) : m_done(done) {}
        bool execute(veProcessLauncher*) override
        {
            m_done.set_value();
            return true;
        }

    private:
        std::promise<void>& m_done;
    };
    // The second call runs after the turn that ran the first.
    for (int call = 0; call < 2; ++call) {
        std::promise<void> done;
        launcher.post(new Call(done));
        done.get_future().wait();
    }
}
