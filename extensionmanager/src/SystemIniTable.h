#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The engine-free half of the system INI scanner: which directive names it
// keeps, the table of scanned values, and how paths under the system's
// configured directories are built.
namespace vem {

// Names of at least 5 characters starting with "vexo_", "vexo.", "vps.",
// "vds.", "java." or "mod_cluster.".
bool scannedNameQualifies(std::string_view name);

// Directive name to value; a later declaration replaces an earlier one.
class SystemIniTable
{
public:
    // Keeps the pair only when the name qualifies; answers whether it did.
    bool put(const std::string& name, const std::string& value);
    std::optional<std::string> find(const std::string& name) const;
    const std::map<std::string, std::string>& entries() const { return _values; }

private:
    std::map<std::string, std::string> _values;
};

// Directory directives by index: 0 "vexo.install_dir", 1 "vexo.pid_dir",
// 2 "vexo.temp_dir", 3 "vexo.conf_dir", 4 "vexo.log_dir", 5 "vexo.data_dir".
enum SystemDirectory { InstallDir, PidDir, TempDir, ConfDir, LogDir, DataDir, SystemDirectoryCount };
const char* systemDirectoryDirective(int index);

using DirectiveLookup = std::function<std::optional<std::string>(const std::string& name)>;

// `name` itself when it is absolute (starts with "/"); otherwise the
// directory of directive `index` (found through `lookup`), "/" and `name`.
// Nothing when the directory is not configured, the index is unknown or
// the path would exceed PATH_MAX.
std::optional<std::string> systemPathWith(const std::string& name, int index, const DirectiveLookup& lookup);

} // namespace vem
