#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace setupaid {

// What became of one run of an outside tool.
struct ToolStatus
{
    bool started = false;
    // False when the exit status was lost (e.g. the host program ignores
    // SIGCHLD, or reaps every child itself): callers then decide from the
    // files the tool should have changed.
    bool statusKnown = false;
    // The exit code; -1 when the tool was ended by a signal.
    int exitCode = -1;

    bool succeeded() const { return statusKnown && exitCode == 0; }
};

// Runs a system tool by absolute path, without a shell, and waits for it.
// The tool gets a minimal environment (a fixed PATH), default signal
// dispositions, an empty signal mask, /dev/null for its output and error,
// `input` as its standard input (/dev/null when empty), and no other
// descriptor of this process. `input` (at most 4096 bytes, so that it fits
// any pipe's buffer) goes through a pipe that is filled and closed before
// the tool starts: it never appears in the tool's arguments or environment,
// and this code keeps no copy of it. argv[0] is the tool's absolute path.
ToolStatus runTool(const std::vector<std::string>& argv, std::string_view input = {});

} // namespace setupaid
