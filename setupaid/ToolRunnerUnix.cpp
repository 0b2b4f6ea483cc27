/*
 * Starts one child with posix_spawn and waits for it. Any input is put into a pipe first, then the
 * child's descriptors, signals and environment are described, and only then is it started. The two
 * spawn objects release themselves on every return, while the pipe's read end is a plain
 * descriptor that has to be closed by hand on each path. The status is filled in stages, so an
 * early return leaves exactly what was known by then.
 */
#include "ToolRunner.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace setupaid {

namespace {

// Owns the list of descriptor changes made in the child. It is destroyed only if its
// initialisation succeeded, and not copyable because a second destroy would be undefined.
class SpawnActions
{
public:
    SpawnActions() { _ok = posix_spawn_file_actions_init(&_actions) == 0; }
    ~SpawnActions()
    {
        if (_ok)
            posix_spawn_file_actions_destroy(&_actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return _ok; }
    posix_spawn_file_actions_t* get() { return &_actions; }

private:
    posix_spawn_file_actions_t _actions;
    bool _ok;
};

// The same ownership for the signal settings of the child.
class SpawnAttributes
{
public:
    SpawnAttributes() { _ok = posix_spawnattr_init(&_attributes) == 0; }
    ~SpawnAttributes()
    {
        if (_ok)
            posix_spawnattr_destroy(&_attributes);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return _ok; }
    posix_spawnattr_t* get() { return &_attributes; }

private:
    posix_spawnattr_t _attributes;
    bool _ok;
};

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A pipe holding `input` with its write end closed, or -1. The input fits
// the pipe's buffer (callers pass a short line), so the writes never block
// and, with our read end open, never raise SIGPIPE.
int pipeWithInput(std::string_view input)
{
    int ends[2];
    // Close-on-exec keeps both ends out of programs that other threads start meanwhile.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    std::size_t done = 0;
    while (done < input.size()) {
        ssize_t n = ::write(ends[1], input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Gives up on a partial input too, so the tool never runs with a truncated one.
        if (n <= 0) {
            ::close(ends[0]);
            ::close(ends[1]);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(ends[1]);
    // The caller owns this end. With the write end closed, the tool reads the input and then end
    // of file.
    return ends[0];
}

} // namespace

ToolStatus runTool(const std::vector<std::string>& argv, std::string_view input)
{
    ToolStatus status;
    // posix_spawn does not search PATH, so a relative name would depend on the current directory.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/' || input.size() > 4096)
        return status;

    int inputFd = -1;
    if (!input.empty() && (inputFd = pipeWithInput(input)) < 0)
        return status;

    SpawnActions actions;
    SpawnAttributes attributes;
    bool prepared = actions.ok() && attributes.ok();
    if (prepared) {
        if (inputFd >= 0)
            // dup2 onto itself (stdin was closed) also clears close-on-exec.
            prepared = posix_spawn_file_actions_adddup2(actions.get(), inputFd, STDIN_FILENO) == 0;
        else
            prepared = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0;
    }
    // The actions run in the order they were added: closing everything from 3 up must come last,
    // after the pipe has been duplicated onto standard input.
    prepared = prepared
               && posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0
               && posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0
               && posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) == 0;

    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the mask survive exec, so both are reset. Without the flags the two
    // settings above them would have no effect.
    prepared = prepared && posix_spawnattr_setsigdefault(attributes.get(), &all) == 0
               && posix_spawnattr_setsigmask(attributes.get(), &none) == 0
               && posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    if (!prepared) {
        closeFd(inputFd);
        return status;
    }

    // These pointers refer to the strings of `argv`, which must stay unchanged until the spawn
    // call has returned.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {path, nullptr};

    pid_t pid = -1;
    // The error is the return value; errno is not used for it.
    int error = posix_spawn(&pid, argv[0].c_str(), actions.get(), attributes.get(), args.data(), environment);
    closeFd(inputFd);
    if (error != 0)
        return status;
    status.started = true;

    int wstatus = 0;
    pid_t reaped;
    do {
        // Waits for this child alone, so other children of the host program keep their status.
        reaped = ::waitpid(pid, &wstatus, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != pid)
        return status; // ECHILD: someone else took the status
    status.statusKnown = true;
    if (WIFEXITED(wstatus))
        status.exitCode = WEXITSTATUS(wstatus);
    return status;
}

} // namespace setupaid
