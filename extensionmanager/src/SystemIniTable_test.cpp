/*
 * Exercises the name filter, the table and the path rules with plain strings and a map in place of
 * the INI settings, so no engine is needed.
 */
#include "SystemIniTable.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>

namespace {

// Tries each prefix, then near misses: too short, wrong case, or lacking the final dot. "vds."
// fails on length alone, while "mod_cluster" is long enough but matches no prefix.
TEST(SystemIniTableTest, KeepsOnlyQualifyingNamesAndTheLaterValue)
{
    const struct
    {
        const char* name;
        bool kept;
    } cases[] = {
        {"vexo.log_dir", true}, {"vexo_extension_manager.x", true}, {"vps.a", true}, {"vds.enable", true},
        {"java.home", true},    {"mod_cluster.node", true},         {"vds.", false}, {"vexo", false},
        {"Vexo.log_dir", false}, {"mod_cluster", false},            {"extension", false}, {"", false},
    };
    vem::SystemIniTable table;
    for (const auto& c : cases)
        EXPECT_EQ(table.put(c.name, "v"), c.kept) << c.name;

    table.put("vexo.log_dir", "/first");
    table.put("vexo.log_dir", "/second");
    EXPECT_EQ(table.find("vexo.log_dir").value_or("<none>"), "/second");
    EXPECT_FALSE(table.find("vds.").has_value());
}

// Runs absolute and relative names against directories that are set, set with a trailing slash,
// empty or absent, and against indexes just outside the valid range of 0 to 5.
TEST(SystemIniTableTest, SystemPaths)
{
    const std::map<std::string, std::string> directives = {
        {"vexo.log_dir", "/var/log/vexo"}, {"vexo.conf_dir", "/etc/vexo/"}, {"vexo.temp_dir", ""}};
    const vem::DirectiveLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
        const auto found = directives.find(name);
        if (found == directives.end())
            return std::nullopt;
        return found->second;
    };
    const struct
    {
        const char* name;
        int index;
        const char* path; // null: no result
    } cases[] = {
        {"vem.log", vem::LogDir, "/var/log/vexo/vem.log"},
        {"/abs/vem.log", vem::LogDir, "/abs/vem.log"},     // absolute: kept as it is
        {"//share/vem.log", vem::DataDir, "//share/vem.log"},
        {"C:/vem.log", vem::LogDir, "/var/log/vexo/C:/vem.log"}, // a drive letter means nothing here
        {"a.ini", vem::ConfDir, "/etc/vexo/a.ini"},        // no doubled separator
        {"vem.log", vem::DataDir, nullptr},                 // directory not configured
        {"vem.log", vem::TempDir, nullptr},                 // configured empty
        {"vem.log", 6, nullptr},
        {"vem.log", -1, nullptr},
    };
    for (const auto& c : cases) {
        const auto path = vem::systemPathWith(c.name, c.index, lookup);
        if (c.path)
            EXPECT_EQ(path.value_or("<none>"), c.path) << c.name << " " << c.index;
        else
            EXPECT_FALSE(path.has_value()) << c.name << " " << c.index;
    }
    // One slash and PATH_MAX letters make PATH_MAX + 1 characters, which shows that an absolute
    // name is held to the limit as well.
    EXPECT_FALSE(vem::systemPathWith("/" + std::string(PATH_MAX, 'x'), vem::LogDir, lookup).has_value());
}

} // namespace
