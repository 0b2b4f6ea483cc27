#pragma once

// Test aid: starts a php-cgi directly (without the process creator) on a
// connection's listening socket, as its standard input, with an empty
// signal mask, standard output and error on /dev/null and `php-cgi -n`.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

// The pid of the new php-cgi, or -1. `environment` is null-terminated.
inline pid_t veStartPhpCgiOnBinding(const char* program, int bindingFd, char* const environment[])
{
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, bindingFd, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("-n"), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program, &files, &attributes, argv, environment) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    return pid;
}
