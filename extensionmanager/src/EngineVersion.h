#pragma once

#include <optional>
#include <string>
#include <string_view>

// Which engines the extension accepts, and the name of the engine-version
// directory from which managed extensions load their libraries.
namespace vem {

// "8.2.x" and the like for an engine-extension API number of PHP 4.0.6 to
// 8.4; nothing for an unknown number. The 4.1/4.2.0 number (20010710) maps
// to "4.1.x": the module layout that told them apart is not readable here.
std::optional<std::string> versionDirectoryName(int apiNumber);

// Code compiled against one engine's structure layouts runs only in that
// engine: the API number must be the one compiled for.
bool apiNumberAccepted(int engineApiNumber, int compiledApiNumber);

// A build id is "API<number>" followed by comma-separated options such as
// "NTS"/"TS" and "debug". Accepted when the number, the thread-safety
// option and the presence of "debug" all match the build compiled for;
// other options (a compiler tag, for instance) do not change layouts.
bool buildIdAccepted(std::string_view engineBuildId, std::string_view compiledBuildId);

} // namespace vem
