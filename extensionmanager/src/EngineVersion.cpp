/*
 * Matches the running engine with the build this code was compiled for, and names the directory
 * for its version. API numbers are compared whole, with no nearest match. Build ids are first
 * split into number, thread safety and debug, and only these three are compared, so other options
 * cannot cause a refusal.
 */
#include "EngineVersion.h"

#include <algorithm>
#include <vector>

namespace vem {

namespace {

struct ApiDirectory
{
    int apiNumber;
    const char* name;
};

// Searched from the front for an exact number: 420220829 gives "8.2.x", 420220830 nothing. An
// engine with a new API number needs a row here.
constexpr ApiDirectory apiDirectories[] = {
    {20001224, "4.0.6"},   {20010710, "4.1.x"},   {20020429, "4.2.x"},   {20021010, "4.3.x"},
    {20050606, "4.4.x"},   {220040412, "5.0.x"},  {220051025, "5.1.x"},  {220060519, "5.2.x"},
    {220090626, "5.3.x"},  {220100525, "5.4.x"},  {220121212, "5.5.x"},  {220131226, "5.6.x"},
    {320151012, "7.0.x"},  {320160303, "7.1.x"},  {320170718, "7.2.x"},  {320180731, "7.3.x"},
    {320190902, "7.4.x"},  {420200930, "8.0.x"},  {420210902, "8.1.x"},  {420220829, "8.2.x"},
    {420230831, "8.3.x"},  {420240924, "8.4.x"},
};

struct BuildOptions
{
    std::string apiNumber;
    bool threadSafe = false;
    bool debug = false;
    bool valid = false;
};

// "API420220829,NTS,debug" gives number "420220829", threadSafe false, debug true and valid true.
// The number stays text and is not checked for digits.
BuildOptions parseBuildId(std::string_view id)
{
    BuildOptions options;
    std::vector<std::string_view> parts;
    while (true) {
        const auto comma = id.find(',');
        // Without a comma the count is npos and the whole rest is taken, so `parts` has at least
        // one entry, even for an empty id.
        parts.push_back(id.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        id.remove_prefix(comma + 1);
    }
    // A bare "API" has no number and is refused like a wrong prefix; `valid` is still false here.
    if (parts.front().substr(0, 3) != "API" || parts.front().size() == 3)
        return options;
    options.apiNumber = std::string(parts.front().substr(3));
    bool sawThreadSafety = false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] == "TS" || parts[i] == "NTS") {
            options.threadSafe = parts[i] == "TS";
            sawThreadSafety = true;
        } else if (parts[i] == "debug") {
            options.debug = true;
        }
    }
    // An id with neither "TS" nor "NTS" stays invalid; otherwise the default false would pass for
    // "NTS".
    options.valid = sawThreadSafety;
    return options;
}

} // namespace

std::optional<std::string> versionDirectoryName(int apiNumber)
{
    const auto found = std::find_if(std::begin(apiDirectories), std::end(apiDirectories),
                                    [apiNumber](const ApiDirectory& d) { return d.apiNumber == apiNumber; });
    if (found == std::end(apiDirectories))
        return std::nullopt;
    return std::string(found->name);
}

bool apiNumberAccepted(int engineApiNumber, int compiledApiNumber)
{
    return engineApiNumber == compiledApiNumber;
}

bool buildIdAccepted(std::string_view engineBuildId, std::string_view compiledBuildId)
{
    const BuildOptions engine = parseBuildId(engineBuildId);
    const BuildOptions compiled = parseBuildId(compiledBuildId);
    // Both must be valid, or two malformed ids would match through their equal default fields.
    return engine.valid && compiled.valid && engine.apiNumber == compiled.apiNumber
        && engine.threadSafe == compiled.threadSafe && engine.debug == compiled.debug;
}

} // namespace vem
