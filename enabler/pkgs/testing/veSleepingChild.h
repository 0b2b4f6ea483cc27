#pragma once

// A real child process, for tests whose processes must be seen to end: the
// kernel ends it when the test kills it, and its pidfd tells a monitor.

#include "veProcess.h"

#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

// Starts `sleep 600` for `process`, which gets its pid and a pidfd as its
// handle. Returns the pid, or 0 when it could not be started. The caller
// kills and collects it.
inline pid_t veStartSleepingChild(vePHPProcess* process)
{
    char sleep[] = "sleep";
    char seconds[] = "600";
    char* argv[] = {sleep, seconds, nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0)
        return 0;
    process->setPid(pid);
    process->setHandle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return pid;
}
