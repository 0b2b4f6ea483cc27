#include "GathererIni.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

struct LineCase {
    const char* line;
    const char* key;
    const char* value;
};

TEST(GathererIni, SplitsKeyAndValueLikeTheFileIsWritten)
{
    const LineCase cases[] = {
        {"cmd=uname -a>uname.txt", "cmd", "uname -a>uname.txt"},
        {"cmd = uname -a>u.txt", "cmd", " uname -a>u.txt"},  // blanks around "=" stay in the value
        {"cmd==x", "cmd", "x"},                             // leading delimiters are skipped
        {"  path=/etc/hosts", "path", "/etc/hosts"},
        {"cmd=env A=1>env.txt", "cmd", "env A"},            // the value ends at the next "="
        {"vexopath", "vexopath", ""},
        {"vexopath=", "vexopath", ""},
        {"path /etc", "path", "/etc"},                      // a blank also ends the key
        {"   ", "", ""},
    };
    for (const LineCase& c : cases) {
        const GathererIniEntry entry = parseGathererIniLine(c.line);
        EXPECT_EQ(entry.key, c.key) << c.line;
        EXPECT_EQ(entry.value, c.value) << c.line;
    }
}

TEST(GathererIni, SplitsCommandsAtTheOutputName)
{
    const LineCase cases[] = {
        {"uname -a>uname.txt", "uname -a", "uname.txt"},
        {"uname -a", "uname -a", ""},
        {"ls > ls.txt", "ls ", " ls.txt"},
        {">only.txt", "only.txt", ""},
        {"a>b>c", "a", "b"},
    };
    for (const LineCase& c : cases) {
        const GathererCommandValue command = splitGathererCommand(c.line);
        EXPECT_EQ(command.commandLine, c.key) << c.line;
        EXPECT_EQ(command.outputName, c.value) << c.line;
    }
    EXPECT_TRUE(isGathererIniSkipped(""));
    EXPECT_TRUE(isGathererIniSkipped("; cmd=ls>ls.txt"));
    EXPECT_FALSE(isGathererIniSkipped(" ;cmd=ls"));
}

// The INI file shipped with the server: every entry is one the gatherer
// acts on, and every command keeps its output under a name of its own.
TEST(GathererIni, ShippedFileHoldsOnlyKnownEntries)
{
    std::ifstream in(GATHERER_SHIPPED_INI);
    ASSERT_TRUE(in) << GATHERER_SHIPPED_INI;
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, kGathererIniHeader);
    const std::set<std::string> keys = {"vexopath", "windowspath", "apachepath", "path", "cmd", "vexocmd", "cmdntk"};
    std::set<std::string> outputs;
    int entries = 0;
    while (std::getline(in, line)) {
        if (isGathererIniSkipped(line))
            continue;
        ++entries;
        const GathererIniEntry entry = parseGathererIniLine(line);
        EXPECT_TRUE(keys.count(entry.key)) << line;
        EXPECT_EQ(entry.key + "=" + entry.value, line) << "the value is cut: " << line;
        if (entry.key == "cmd") {
            const GathererCommandValue command = splitGathererCommand(entry.value);
            EXPECT_FALSE(command.outputName.empty()) << line;
            EXPECT_TRUE(outputs.insert(command.outputName).second) << line;
        }
    }
    EXPECT_GT(entries, 10);
}

} // namespace
