/*
 * Filters and stores scanned directives, and builds paths from a directory setting and a file
 * name. It makes no engine calls: put() applies the name filter before storing, and
 * systemPathWith() gets its directory values through the caller's lookup.
 */
#include "SystemIniTable.h"

#include <climits>

namespace vem {

bool scannedNameQualifies(std::string_view name)
{
    static constexpr std::string_view prefixes[] = {"vexo_", "vexo.", "vps.", "vds.", "java.", "mod_cluster."};
    // Refuses a bare "vps." or "vds.", which have 4 characters and would pass the prefix test;
    // "vps.a" is just long enough.
    if (name.size() < 5)
        return false;
    for (std::string_view prefix : prefixes) {
        if (name.substr(0, prefix.size()) == prefix)
            return true;
    }
    return false;
}

bool SystemIniTable::put(const std::string& name, const std::string& value)
{
    if (!scannedNameQualifies(name))
        return false;
    _values[name] = value;
    return true;
}

std::optional<std::string> SystemIniTable::find(const std::string& name) const
{
    const auto found = _values.find(name);
    if (found == _values.end())
        return std::nullopt;
    return found->second;
}

const char* systemDirectoryDirective(int index)
{
    // The order must match the SystemDirectory values, which serve as indexes here.
    static constexpr const char* directives[SystemDirectoryCount] = {
        "vexo.install_dir", "vexo.pid_dir", "vexo.temp_dir", "vexo.conf_dir", "vexo.log_dir", "vexo.data_dir"};
    if (index < 0 || index >= SystemDirectoryCount)
        return nullptr;
    return directives[index];
}

std::optional<std::string> systemPathWith(const std::string& name, int index, const DirectiveLookup& lookup)
{
    std::string path;
    if (!name.empty() && name.front() == '/') {
        path = name;
    } else {
        const char* directive = systemDirectoryDirective(index);
        if (!directive)
            return std::nullopt;
        const std::optional<std::string> directory = lookup(directive);
        // An empty directory counts as not configured; otherwise "a.log" would become "/a.log" in
        // the root.
        if (!directory || directory->empty())
            return std::nullopt;
        path = *directory;
        if (path.back() != '/')
            path += '/';
        path += name;
    }
    // Applies to absolute names too. A length equal to PATH_MAX is refused, as the closing null
    // needs a place.
    if (path.size() >= PATH_MAX)
        return std::nullopt;
    return path;
}

} // namespace vem
