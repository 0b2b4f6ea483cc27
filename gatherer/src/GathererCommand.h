#pragma once

// Runs the commands that the INI file lists.

#include <optional>
#include <string>
#include <vector>

struct GathererCommandResult {
    enum Outcome {
        Finished,          // ran to its end (whatever its exit status)
        OutputNotCreated,  // the output file could not be created; not run
        NotStarted,        // the program could not be started
    };
    Outcome outcome = Finished;
    std::string error;     // why, for the last two
};

// Splits a command line into arguments as a shell would split plain words
// and double-quoted strings, without any expansion; "" "" "" is a literal
// double quote.
std::vector<std::string> gathererSplitCommand(const std::string& commandLine);

// Runs `commandLine` (split as above, the program looked up in PATH) with
// no shell, and waits for its end without a time limit. Its standard input
// is /dev/null and its standard error is dropped; its standard output goes
// to `outputPath` (created or truncated, owner-only) when given, else it is
// dropped too. The environment and current folder are the gatherer's.
GathererCommandResult gathererRunCommand(const std::string& commandLine,
                                         const std::optional<std::string>& outputPath);
