/*
 * Turns a command line into arguments and runs the program they name, without a shell in between.
 * The output file is opened first, then the line is split, then the child's three standard streams
 * are described as spawn actions, and finally the child is started and waited for. A failure
 * before the child runs ends the call with an outcome and an error text.
 */
#include "GathererCommand.h"
#include "GathererFiles.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

std::vector<std::string> gathererSplitCommand(const std::string& commandLine)
{
    std::vector<std::string> arguments;
    const QStringList words = QProcess::splitCommand(QString::fromLocal8Bit(commandLine));
    for (const QString& word : words)
        arguments.push_back(word.toLocal8Bit().toStdString());
    return arguments;
}

namespace {

// posix_spawn's file actions, freed when they go.
class SpawnActions {
public:
    SpawnActions() { _ok = ::posix_spawn_file_actions_init(&_actions) == 0; }
    ~SpawnActions()
    {
        if (_ok)
            ::posix_spawn_file_actions_destroy(&_actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return _ok; }
    posix_spawn_file_actions_t* get() { return &_actions; }

private:
    posix_spawn_file_actions_t _actions;
    bool _ok = false;
};

} // namespace

GathererCommandResult gathererRunCommand(const std::string& commandLine, const std::optional<std::string>& outputPath)
{
    GathererCommandResult result;
    GathererFd output;
    // Done before the command line is looked at, so a line that names no program still leaves an
    // empty output file.
    if (outputPath) {
        output.reset(gathererCreateFile(*outputPath));
        if (!output.valid()) {
            result.outcome = GathererCommandResult::OutputNotCreated;
            result.error = gathererSystemError("Cannot create", *outputPath, errno);
            return result;
        }
    }

    const std::vector<std::string> arguments = gathererSplitCommand(commandLine);
    if (arguments.empty()) {
        result.outcome = GathererCommandResult::NotStarted;
        result.error = "the command line \"" + commandLine + "\" names no program";
        return result;
    }
    // These pointers lead into the strings of `arguments`, which must stay unchanged until the
    // spawn. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SpawnActions actions;
    // Holds the first failure and skips the later steps. The posix_spawn functions return their
    // error number instead of setting errno.
    int error = actions.ok() ? 0 : ENOMEM;
    if (!error)
        error = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!error) {
        // The descriptor itself is close-on-exec; the duplicate made as standard output is not, so
        // the program keeps just that one.
        error = output.valid() ? ::posix_spawn_file_actions_adddup2(actions.get(), output.get(), STDOUT_FILENO)
                               : ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (!error)
        error = ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    pid_t pid = -1;
    if (!error)
        error = ::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
    if (error) {
        result.outcome = GathererCommandResult::NotStarted;
        result.error = arguments.front() + ": " + std::strerror(error);
        return result;
    }
    output.close();

    int status = 0;
    // A signal can interrupt the wait, which is then repeated. The status is collected but not
    // evaluated, so a non-zero exit still counts as Finished.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
}
